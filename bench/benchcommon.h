#ifndef BENCHCOMMON_H
#define BENCHCOMMON_H

#include "benchhost.h"

#include <benchmark/benchmark.h>

#include <QtCore/qstring.h>

#include <vector>

namespace bench {

// The workloads of one system. Every executable defines `workloads` for its own system and
// benchmain.cpp registers them under the same names everywhere.
struct Workloads
{
    using Function = void (*)(benchmark::State &);
    Function callSlot;                  // W1
    Function readProperty;              // W2
    Function writeProperty;             // W3
    Function signalToScript;            // W4
    Function callHostFunction;          // W5
    Function callScriptFunction;        // W6
    Function tableToVariantMap;         // W7
    Function engineCreateDestroy;       // W8
    Function memoryPerEngine;
    Function memoryPerWrapper;
};
extern const Workloads workloads;

// Nominal operation counts; MIRTALUNE_BENCH_SCALE divides them so CI can run tiny.
constexpr int ScriptLoopCount = 1000000;    // W1-W5
constexpr int HostCallCount = 100000;       // W6
constexpr int TableConversionCount = 100;   // W7, per benchmark iteration
constexpr int TableKeyCount = 1000;         // W7, keys per table (not scaled)
constexpr int EngineCount = 100;            // W8 memory per engine
constexpr int WrapperCount = 100000;        // W8 memory per wrapper

int scaled(int count);

// Resident set size of this process, from /proc/self/statm.
qint64 residentBytes();

// ops is the number of operations one benchmark iteration performs; bench/run divides the
// iteration time by it, and the op_time counter shows the same per-operation time on a console.
void reportOps(benchmark::State &state, qint64 ops);
void reportBytes(benchmark::State &state, qint64 before, qint64 after, qint64 count);

void fail(benchmark::State &state, const QString &why);
// True once any workload failed; main() turns it into the exit status.
bool anyFailed();

// Sums the checksums are compared with. Lua and JavaScript add in doubles, exactly at these sizes.
double sumOneTo(qint64 n);

// The objects that W8's wrap(i) hands to scripts, made before the baseline so that only their
// wrappers are measured. One set exists at a time, and every system's wrap reads it.
class WrapTargets
{
public:
    explicit WrapTargets(int count);
    ~WrapTargets();
    WrapTargets(const WrapTargets &) = delete;
    WrapTargets &operator=(const WrapTargets &) = delete;

    // The i-th object, counting from 1 as the scripts do.
    static BenchHost *at(qint64 i);

private:
    QObject m_parent;
    std::vector<BenchHost *> m_objects;
};

// The script text is shared so that Mirtalune and both Lua bindings run identical Lua, and
// QJSEngine and QScriptEngine identical JavaScript; a system takes its scripts from one of
// these. JavaScript loops run inside a function so that, like the Lua chunk's locals, their
// variables are locals rather than properties of the global object.
struct LuaScripts
{
    static QString callSlotLoop(int n);        // returns the sum of obj:add(i)
    static QString readPropertyLoop(int n);    // returns the sum of obj.value
    static QString writePropertyLoop(int n);   // leaves obj.value == n
    static QString callFunctionLoop(int n);    // returns the sum of inc(i)
    static QString scriptFunction();           // defines global f(a, b)
    // The table is built once into the global t, so that W7 measures the conversion rather
    // than Lua's number formatting; each operation then evaluates tableResult() and converts it.
    static QString table();                    // sets global t to a table with TableKeyCount string keys
    static QString tableResult();              // returns t
    static QString wrapLoop(int n);            // keeps wrap(1..n) in the global table keep
    static QString trivial();
};

struct JsScripts
{
    static QString callSlotLoop(int n);
    static QString readPropertyLoop(int n);
    static QString writePropertyLoop(int n);
    // function is the expression that names the host function: QJSEngine has no plain host
    // functions, so there it is a method of a published object.
    static QString callFunctionLoop(int n, const QString &function);
    static QString scriptFunction();
    static QString table();
    static QString tableResult();
    static QString wrapLoop(int n, const QString &function);
    static QString firstWrap(const QString &function);  // wraps object 1 and lets it go
    static QString connectPing();                       // sums ping's arguments into global n
    static QString trivial();
};

} // namespace bench

#endif // BENCHCOMMON_H
