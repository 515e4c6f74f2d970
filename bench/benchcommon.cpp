/*
 * Holds what the benchmark executables share: scaling of operation counts, memory readings,
 * counters, the failure flag, the wrap targets and the script text. The failure flag and the
 * current WrapTargets are file-level state, reached through functions so that drivers and script
 * callbacks need no pointer passed to them. The script builders substitute the loop count into
 * fixed text, and the checksum loops return a number that can be compared with sumOneTo().
 */
#include "benchcommon.h"

#include <QtCore/qfile.h>
#include <QtCore/qlist.h>

#include <algorithm>
#include <cstdlib>
#include <unistd.h>

namespace bench {

// Set by fail() and not cleared again, so one failure marks the whole run.
static bool s_failed = false;

int scaled(int count)
{
    // Read once, on the first call. Text that is not a number, zero and negative values all give a
    // divisor of 1.
    static const int divisor = [] {
        const char *text = std::getenv("MIRTALUNE_BENCH_SCALE");
        const int value = text ? std::atoi(text) : 1;
        return value > 0 ? value : 1;
    }();
    // At least one operation remains: 100 with a divisor of 1000 gives 0, raised to 1.
    return std::max(1, count / divisor);
}

qint64 residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    // The second field counts resident pages: 1200 pages of 4096 bytes give 4915200. An unreadable
    // file gives 0.
    return fields.size() > 1 ? fields.at(1).toLongLong() * sysconf(_SC_PAGESIZE) : 0;
}

void reportOps(benchmark::State &state, qint64 ops)
{
    state.counters["ops"] = benchmark::Counter(double(ops));
    // The inverted rate is time per operation: an iteration of 0.05 s with 1000000 operations
    // shows 50 ns.
    state.counters["op_time"] = benchmark::Counter(double(ops), benchmark::Counter::kIsIterationInvariantRate
                                                                    | benchmark::Counter::kInvert);
}

void reportBytes(benchmark::State &state, qint64 before, qint64 after, qint64 count)
{
    // An average per item, so count must not be zero.
    state.counters["bytes"] = benchmark::Counter(double(after - before) / double(count));
}

void fail(benchmark::State &state, const QString &why)
{
    s_failed = true;
    // This does not leave the benchmark function, so the caller still has to return.
    state.SkipWithError(why.toUtf8().constData());
}

bool anyFailed()
{
    return s_failed;
}

double sumOneTo(qint64 n)
{
    // Converted before multiplying, so the product cannot overflow an integer; 1000000 gives
    // 500000500000.
    return double(n) * double(n + 1) / 2;
}

static WrapTargets *s_wrapTargets = nullptr;

WrapTargets::WrapTargets(int count)
{
    // The vector only refers to the objects; m_parent owns them and deletes them with the set.
    m_objects.reserve(size_t(count));
    for (int i = 0; i < count; ++i)
        m_objects.push_back(new BenchHost(&m_parent));
    s_wrapTargets = this;
}

WrapTargets::~WrapTargets()
{
    s_wrapTargets = nullptr;
}

BenchHost *WrapTargets::at(qint64 i)
{
    // Requires a live set. Index 1 maps to element 0, and an index outside the set makes
    // vector::at throw.
    return s_wrapTargets->m_objects.at(size_t(i - 1));
}

QString LuaScripts::callSlotLoop(int n)
{
    // The local obj is initialised from the global, which spares the loop a global lookup per
    // pass.
    return QStringLiteral("local obj, s = obj, 0\n"
                          "for i = 1, %1 do s = s + obj:add(i) end\n"
                          "return s").arg(n);
}

QString LuaScripts::readPropertyLoop(int n)
{
    return QStringLiteral("local obj, s = obj, 0\n"
                          "for i = 1, %1 do s = s + obj.value end\n"
                          "return s").arg(n);
}

QString LuaScripts::writePropertyLoop(int n)
{
    // The 0 gives callers that expect a number a result to read.
    return QStringLiteral("local obj = obj\n"
                          "for i = 1, %1 do obj.value = i end\n"
                          "return 0").arg(n);
}

QString LuaScripts::callFunctionLoop(int n)
{
    return QStringLiteral("local inc, s = inc, 0\n"
                          "for i = 1, %1 do s = s + inc(i) end\n"
                          "return s").arg(n);
}

QString LuaScripts::scriptFunction()
{
    return QStringLiteral("function f(a, b) return a + b end");
}

QString LuaScripts::table()
{
    return QStringLiteral("t = {}\n"
                          "for i = 1, %1 do t['k' .. i] = i end\n"
                          "return 0").arg(TableKeyCount);
}

QString LuaScripts::tableResult()
{
    return QStringLiteral("return t");
}

QString LuaScripts::wrapLoop(int n)
{
    // The global keep holds the wrappers reachable after the chunk ends, so a collection cannot
    // free them before they are measured.
    return QStringLiteral("local wrap, t = wrap, {}\n"
                          "for i = 1, %1 do t[i] = wrap(i) end\n"
                          "keep = t\n"
                          "return #t").arg(n);
}

QString LuaScripts::trivial()
{
    return QStringLiteral("return 1");
}


QString JsScripts::callSlotLoop(int n)
{
    return QStringLiteral("(function () { var o = obj, s = 0;"
                          " for (var i = 1; i <= %1; ++i) s += o.add(i); return s; })()").arg(n);
}

QString JsScripts::readPropertyLoop(int n)
{
    return QStringLiteral("(function () { var o = obj, s = 0;"
                          " for (var i = 1; i <= %1; ++i) s += o.value; return s; })()").arg(n);
}

QString JsScripts::writePropertyLoop(int n)
{
    return QStringLiteral("(function () { var o = obj;"
                          " for (var i = 1; i <= %1; ++i) o.value = i; return 0; })()").arg(n);
}

QString JsScripts::callFunctionLoop(int n, const QString &function)
{
    // The first arg() fills %1 with the count and the second fills %2 with the function
    // expression.
    return QStringLiteral("(function () { var f = %2, s = 0;"
                          " for (var i = 1; i <= %1; ++i) s += f(i); return s; })()").arg(n).arg(function);
}

QString JsScripts::scriptFunction()
{
    return QStringLiteral("function f(a, b) { return a + b; }");
}

QString JsScripts::table()
{
    // Declared outside a function so that t is a global for tableResult(); the final 0 is the
    // script's value.
    return QStringLiteral("var t = {};"
                          " for (var i = 1; i <= %1; ++i) t['k' + i] = i; 0").arg(TableKeyCount);
}

QString JsScripts::tableResult()
{
    return QStringLiteral("t");
}

QString JsScripts::wrapLoop(int n, const QString &function)
{
    return QStringLiteral("var keep = (function () { var w = %2, t = [];"
                          " for (var i = 1; i <= %1; ++i) t[i - 1] = w(i); return t; })();"
                          " keep.length").arg(n).arg(function);
}

QString JsScripts::firstWrap(const QString &function)
{
    // The variable is local to the function, so the wrapper is unreachable once it returns.
    return QStringLiteral("(function () { var first = %1(1); })()").arg(function);
}

QString JsScripts::connectPing()
{
    return QStringLiteral("var n = 0;"
                          " obj.ping.connect(function (x) { n += x; });");
}

QString JsScripts::trivial()
{
    return QStringLiteral("1");
}

} // namespace bench
