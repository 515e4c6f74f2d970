#include "benchjs.h"

#include <QtQml/qjsengine.h>
#include <QtQml/qqmlengine.h>

namespace {

// QJSEngine cannot publish a plain host function; the nearest equivalent is an invokable
// method of a published object, which is what a QJSEngine host writes instead.
class HostFunctions : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    Q_INVOKABLE int inc(int x) { return x + 1; }
    // The targets have a parent, so QJSEngine leaves their ownership with C++.
    Q_INVOKABLE QObject *wrap(int i) { return bench::WrapTargets::at(i); }
};

struct QJSEngineBinding
{
    using Engine = QJSEngine;
    using Function = QJSValue;

    // Objects on the C++ side stay there: without this QJSEngine would take parentless objects
    // over and let its collector delete them.
    static void publish(QJSEngine &engine, const QString &name, QObject *object)
    {
        QQmlEngine::setObjectOwnership(object, QQmlEngine::CppOwnership);
        engine.globalObject().setProperty(name, engine.newQObject(object));
    }

    static void publish(QJSEngine &engine, BenchHost *host) { publish(engine, QStringLiteral("obj"), host); }

    // One object serves as both inc and wrap. The engine owns it, so it lives exactly as long
    // as the engine.
    static void publishFunctions(QJSEngine &engine)
    {
        publish(engine, QStringLiteral("fns"), new HostFunctions(&engine));
    }

    static void publishInc(QJSEngine &engine) { publishFunctions(engine); }
    static void publishWrap(QJSEngine &engine) { publishFunctions(engine); }

    static QString hostFunction(const QString &name) { return QStringLiteral("fns.") + name; }

    static bool isError(QJSEngine &, const QJSValue &value) { return value.isError(); }

    // QJSEngine reports a failing signal handler as a warning only, and the sum shows it.
    static QString error(QJSEngine &) { return QString(); }

    static bool isFunction(const QJSValue &f) { return f.isCallable(); }

    // A failed call's result converts to NaN, which the checksum shows.
    static void addCall(QJSValue &f, int a, int b, double *sum)
    {
        *sum += f.call({ QJSValue(a), QJSValue(b) }).toNumber();
    }
};

} // namespace

const bench::Workloads bench::workloads = bench::Drivers<bench::JsSystem<QJSEngineBinding>>::workloads();

#include "bench_qjsengine.moc"
