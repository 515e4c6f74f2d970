/*
 * Tests how Lua scripts connect to Qt signals, and disconnect from them, through the engine's
 * object wrappers. In a typical test a script makes connections, C++ emits the signals, and what
 * the Lua functions and C++ slots logged is compared with the expected text. SignalScene publishes
 * the usual objects and logging functions to a script, while the small QObject classes supply
 * awkward signatures, destructor emissions, worker threads and loops. Native deliveries gather in
 * one static list, which a test that reads it clears first. No event loop runs in the main thread,
 * so queued calls and deferred deletions happen where a test calls sendPostedEvents, and expected
 * log messages must be announced before the code that prints them.
 */
#include "bridgefixtures.h"

#include <luaengine.h>

#include <QtCore/qcoreapplication.h>
#include <QtCore/qpointer.h>
#include <QtCore/qthread.h>
#include <QtTest/QtTest>

#include <memory>

// Overloaded signals and slots: their method objects are ambiguous unless read by signature.
class Emitter : public Widget
{
    Q_OBJECT
public:
    explicit Emitter(QObject *parent = nullptr) : Widget(parent) {}
    // QObject::receivers() is protected, so a test can count connections only through a subclass.
    // The argument has to be a string made with SIGNAL().
    int connectionsTo(const char *signal) const { return receivers(signal); }

public slots:
    // The bodies are empty because only the lookup of take matters: both overloads come back as
    // one ambiguous method object, and neither accepts the QVariant of carried().
    void take(int) {}
    void take(const QString &) {}

signals:
    void changed(int value);
    void changed(const QString &value);
    // The QVariant parameter can hold a value of any type, which lets one signal test both
    // unwrapping (a string arrives as "inner") and arguments that cannot be converted at all.
    void carried(const QVariant &value, double ratio);
    void toggled(bool on);
};

// Emits a signal in its destructor, so that deleting it from a finaliser enters Lua.
class Dying : public Widget
{
    Q_OBJECT
public:
    // The emission has to happen in this destructor: the connections still exist here, while
    // ~QObject, which runs later, removes them.
    ~Dying() override { emit touched(); }
};

// A type Lua has no counterpart for, so it shows what becomes of an argument that can only be
// carried along as an opaque value.
struct Sample
{
    int value = 0;
};
// Lets a QVariant hold a Sample and value<Sample>() read it back. It must stand at global scope,
// ahead of the first use of the type in a QVariant.
Q_DECLARE_METATYPE(Sample)

// Lives in a worker thread and emits from there.
class Worker : public QObject
{
    Q_OBJECT
public slots:
    // Both arguments carry the same number, so a receiver can check the opaque one against the
    // plain one: fire(4) sends Sample{ 4 } and 4. Being a slot, it can be invoked by name across
    // threads.
    void fire(int count) { emit measured(Sample{ count }, count); }
    void fireAndDie(int count)
    {
        emit measured(Sample{ count }, count);
        // Frees the object in its own thread, right after the emission was queued for the
        // receiver. Nothing may touch a member after this line; destroyed() is emitted from the
        // worker thread too.
        delete this;
    }

signals:
    void measured(const Sample &sample, int count);
};

// Passes each call on through its signal: connected to its own slot, it loops in Qt alone.
class Relay : public QObject
{
    Q_OBJECT
public:
    int m_calls = 0;
    QObject *m_lastSender = nullptr;

public slots:
    void relay(int n)
    {
        ++m_calls;
        // sender() is meaningful only while a slot runs for a signal, so it is stored at once. It
        // is written before the emission below, which makes the deepest call of a loop the last
        // one to write it.
        m_lastSender = sender();
        // Adding one lets a test tell the passed value from the received one: relay(6) emits
        // passed(7). The emission is synchronous for direct connections, so a loop recurses
        // through this line.
        emit passed(n + 1);
    }

signals:
    void passed(int n);
};

// Signals and slots with default arguments, which moc gives clones with fewer parameters,
// overloads of several lengths, and a slot that no int signal can reach. Logs its slot calls.
class Tuner : public QObject
{
    Q_OBJECT
public:
    QStringList m_calls;

public slots:
    // Qt sees two methods, tune(int,bool) and tune(int). Called through the shorter one, C++ fills
    // in the default, so tune(3) logs "tune(3,false)" and the log shows how many arguments came
    // through.
    void tune(int value, bool coarse = false)
    {
        m_calls << QStringLiteral("tune(%1,%2)").arg(value).arg(coarse ? "true" : "false");
    }
    // The logged text names the parameter type, since the value alone would not tell which
    // overload ran.
    void pick(int value) { m_calls << QStringLiteral("pick(int %1)").arg(value); }
    void pick(const QString &text) { m_calls << QStringLiteral("pick(QString %1)").arg(text); }
    // With no parameters this overload fits every signal, so it competes with mark(int) for an int
    // signal and is the one left for a QString signal.
    void mark() { m_calls << QStringLiteral("mark()"); }
    void mark(int value) { m_calls << QStringLiteral("mark(%1)").arg(value); }
    // Signature-based connections need matching parameter types and do not convert int to double,
    // which is why valueChanged(int) is refused here.
    void take(double value) { m_calls << QStringLiteral("take(%1)").arg(value); }

signals:
    void tuned(int value, bool coarse = false);
    void valueChanged(int value);
    void named(const QString &text);
    // Clones beside a real overload: still two methods.
    void moved(int x, int y = 0);
    void moved(const QString &where);
};

// What native functions connected to signals saw.
struct Delivery
{
    // Recorded inside the callback, so a test can check that a signal emitted in a worker thread
    // ran its function in the engine's thread.
    QThread *thread;
    QList<QVariant> arguments;
};
// Outlives the single tests. A test that reads it clears it first, or it would count the
// deliveries of the test before.
static QList<Delivery> deliveries;

// Copies the arguments into variants during the call, so they can be examined after the Lua call
// has ended or the engine is gone. Lua numbers come back as doubles: an int 4 is compared with
// QVariant(4.0).
static LuaValue recordDelivery(LuaContext *context, LuaEngine *)
{
    Delivery delivery{ QThread::currentThread(), {} };
    for (int i = 0; i < context->argumentCount(); ++i)
        delivery.arguments << context->argument(i).toVariant();
    deliveries << delivery;
    return LuaValue();
}

// Globals for the scripts: w (Emitter), s and s2 (Stranger), k (Tuner), t (a table), f and g
// (functions that log their arguments, t as "t"), log (the list of calls), note (adds to it).
static const char SceneScript[] =
    "log = {}\n"
    "t = {}\n"
    "function note(...)\n"
    "  local parts = {}\n"
    "  for i = 1, select('#', ...) do\n"
    "    local v = select(i, ...)\n"
    "    parts[i] = v == t and 't' or tostring(v)\n"
    "  end\n"
    "  log[#log + 1] = table.concat(parts, ',')\n"
    "end\n"
    "function f(...) note('f', ...) end\n"
    "function g(...) note('g', ...) end\n";

// The QObjects are plain members, so the engine must not own them. Tests declare the scene after
// its engine; the objects are therefore destroyed first, while the engine still exists, and their
// connections go with them.
struct SignalScene
{
    explicit SignalScene(LuaEngine &engine) : engine(engine)
    {
        LuaValue globals = engine.globalTable();
        globals.setProperty(QStringLiteral("w"), engine.newQObject(&emitter));
        globals.setProperty(QStringLiteral("s"), engine.newQObject(&stranger));
        globals.setProperty(QStringLiteral("s2"), engine.newQObject(&stranger2));
        globals.setProperty(QStringLiteral("k"), engine.newQObject(&tuner));
        // Defines the functions and the table as globals of this engine. A test with a second
        // engine has to evaluate the same script there, because globals are not shared between
        // engines.
        engine.evaluate(QLatin1String(SceneScript));
    }
    // Calls are separated by ';' and the parts of a call by ','. Two calls of f with "hi" and 2
    // read "f,hi,2;f,hi,2", and a log without calls reads as an empty string. Counting with
    // select('#') in note keeps nil arguments visible.
    QString log() { return evalText(engine, QStringLiteral("return table.concat(log, ';')")); }

    LuaEngine &engine;
    Emitter emitter;
    Stranger stranger;
    Stranger stranger2;
    Tuner tuner;
};

// Qt Test finds the tests as private slots and runs them in the order declared here, initTestCase
// before them. A slot whose name ends in _data fills the table for the test of the same name,
// which then runs once per row.
class tst_Signals : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void connections_data();
    void connections();
    void connectErrors_data();
    void connectErrors();
    void defaultArgumentsAndOverloads_data();
    void defaultArgumentsAndOverloads();
    void destroyedDeliversItsArgument_data();
    void destroyedDeliversItsArgument();
    void disconnectStaysInItsEngine();
    void senderCollectedMeanwhile();
    void reconnectBeforeEventLoopTurns();
    void wrapperDeletedAfterEventLoopTurn();
    void failingFunctionNeverReachesSender();
    void unmadeFunctionDropsDelivery();
    void receiverInvalid_data();
    void receiverInvalid();
    void connectAfterSenderDestroyed();
    void destroyingSenderOrReceiver();
    void destroyingEngineWithConnections();
    void emissionFromOwnedObjectDestructor();
    void emissionFromAnotherThread_data();
    void emissionFromAnotherThread();
    void queuedEmissionAfterDisconnect();
    void directConnectionLoops_data();
    void directConnectionLoops();
    void directConnectionGuardsReleased();
    void bookkeepingRunsNoReceiverMetamethods();
    void interruptionEndsDirectConnections();
    void undeliverableArgumentsAreReported_data();
    void undeliverableArgumentsAreReported();
    void disconnectThroughAnotherPath_data();
    void disconnectThroughAnotherPath();
};

void tst_Signals::initTestCase()
{
    // A queued emission copies its arguments by meta type, so Sample must be registered before a
    // worker emits it to the engine's thread.
    qRegisterMetaType<Sample>();
}

void tst_Signals::connections_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("log");
    // Calls expected on s alone. The test checks separately that s2 was not called.
    QTest::addColumn<QStringList>("slotCalls");

    const QStringList none;
    // The host then emits labelled("hi", 2), sizeChanged(5), touched(),
    // carried(QVariant("inner"), 0.5) and toggled(true), in that order.
    QTest::newRow("function") << "w.labelled:connect(f)" << "f,hi,2" << none;
    QTest::newRow("no-argument signal") << "w.touched:connect(f)" << "f" << none;
    // Connecting twice is not merged into one: each connect adds a connection and the function
    // runs once for each.
    QTest::newRow("function twice") << "w.labelled:connect(f) w.labelled:connect(f)" << "f,hi,2;f,hi,2" << none;
    QTest::newRow("disconnect(f) removes both") << "w.labelled:connect(f) w.labelled:connect(f) w.labelled:connect(g) w.labelled:disconnect(f)"
        << "g,hi,2" << none;
    // A disconnection is limited to the signal it is called on, so the same function stays
    // connected to touched.
    QTest::newRow("one function, two signals") << "w.labelled:connect(f) w.touched:connect(f) w.labelled:disconnect(f)"
        << "f" << none;
    QTest::newRow("signature key") << "w['labelled(QString,int)']:connect(f)" << "f,hi,2" << none;
    // A QVariant argument arrives as its content, like a QVariant result of a method call.
    QTest::newRow("QVariant parameter") << "w.carried:connect(f)" << "f,inner,0.5" << none;
    QTest::newRow("bool parameter") << "w.toggled:connect(f)" << "f,true" << none;
    // A table given as the receiver is passed to the function ahead of the signal's arguments, as
    // self would be: g gets t, "hi" and 2.
    QTest::newRow("table receiver") << "w.labelled:connect(t, g)" << "g,t,hi,2" << none;
    QTest::newRow("table receiver, no-argument signal") << "w.touched:connect(t, g)" << "g,t" << none;
    QTest::newRow("disconnect(t)") << "w.labelled:connect(t, f) w.labelled:connect(t, g) w.labelled:disconnect(t)"
        << "" << none;
    QTest::newRow("disconnect(t, g)") << "w.labelled:connect(t, f) w.labelled:connect(t, g) w.labelled:disconnect(t, g)"
        << "f,t,hi,2" << none;
    // A function alone matches connections made without a receiver. Here t belongs to the
    // connection, so it stays and g still runs.
    QTest::newRow("disconnect(g) misses the table's connection") << "w.labelled:connect(t, g) w.labelled:disconnect(g)"
        << "g,t,hi,2" << none;
    // Without arguments, the function connections of the signal go whatever their receiver is:
    // none, a table or a wrapped object.
    QTest::newRow("disconnect()") << "w.labelled:connect(f) w.labelled:connect(t, g) w.labelled:connect(s, f) w.labelled:disconnect()"
        << "" << none;
    // The running connection's record must outlive its own removal.
    QTest::newRow("function disconnects everything while called")
        << "w.touched:connect(function() note('once') w.touched:disconnect() collectgarbage() end) w.touched:connect(f)"
        << "once" << none;
    // A call without results adds nothing to the argument list of select, so a count of 0 proves
    // that neither method returns a value, not even nil. The connection is gone again before
    // touched is emitted.
    QTest::newRow("results") << "note(select('#', w.touched:connect(f)), select('#', w.touched:disconnect(f)))"
        << "0,0" << none;
    QTest::newRow("disconnect of nothing") << "w.touched:disconnect(f) w.touched:disconnect(t, g) w.touched:disconnect()"
        << "" << none;
    // Unlike connect, disconnect does not raise for a method object that is no signal. It finds
    // nothing, and the connection to touched stays.
    QTest::newRow("disconnect with a slot's method object") << "w.touched:connect(f) w.poke:disconnect()"
        << "f" << none;
    // Receivers and functions are found by identity: a script's __eq never runs while the
    // library searches its connections, so it cannot rewire them in the middle of a search.
    QTest::newRow("receivers equal by __eq stay two")
        << "local mt, armed = {}, false\n"
           "mt.__eq = function(a, b) if armed then armed = false w.touched:disconnect(a) w.touched:disconnect(b) end return false end\n"
           "local r1, r2 = setmetatable({}, mt), setmetatable({}, mt)\n"
           "w.touched:connect(r1, function() note('r') end) armed = true\n"
           "w.touched:connect(r2, function() note('r') end)"
        << "r;r" << none;
    // If __eq ran, it would remove all connections of t, the one to g included. That g alone is
    // still called shows that both connections to c were found without it.
    QTest::newRow("function whose __eq disconnects during disconnect")
        << "local c = setmetatable({}, { __call = function(self, ...) note('c', ...) end,\n"
           "                             __eq = function() w.labelled:disconnect(t) return true end })\n"
           "w.labelled:connect(t, c) w.labelled:connect(t, c) w.labelled:connect(t, g) w.labelled:disconnect(t, c)"
        << "g,t,hi,2" << none;
    // c2 claims to equal c1 but is another table, so disconnecting c2 leaves c1 connected. The log
    // holds "t" after "c" because __call gets the receiver following its own self.
    QTest::newRow("functions equal by __eq stay two")
        << "local mt = { __call = function(self, ...) note('c', ...) end, __eq = function() return true end }\n"
           "local c1, c2 = setmetatable({}, mt), setmetatable({}, mt)\n"
           "w.labelled:connect(t, c1) w.labelled:disconnect(t, c2)"
        << "c,t,hi,2" << none;
    // Calling the signal from a script emits destroyed() on an object that lives on. Clean-up that
    // trusted the signal alone would drop the connection to f.
    QTest::newRow("a script's destroyed() ends nothing") << "w.touched:connect(f) w['destroyed()'](w)" << "f" << none;
    // These calls lack a usable signal object or have an argument too many. They are ignored
    // without an error, whereas connect raises for the same shapes.
    QTest::newRow("disconnect with junk") << "w.touched:connect(f) w.touched.disconnect() w.touched.disconnect(5) w.touched.disconnect(w.touched, t, g, 1)"
        << "f" << none;

    // A wrapped receiver with a plain function: through a wrapper keyed by the object, which
    // is not passed to the function.
    QTest::newRow("object receiver, function") << "w.labelled:connect(s, f)" << "f,hi,2" << none;
    QTest::newRow("object receiver, disconnect(o, f)") << "w.labelled:connect(s, f) w.labelled:connect(s, g) w.labelled:disconnect(s, f)"
        << "g,hi,2" << none;
    QTest::newRow("object receiver, disconnect(o)") << "w.labelled:connect(s, f) w.labelled:disconnect(s)" << "" << none;
    // The receiver is part of what identifies a connection, although it is not passed to the
    // function. A lone f therefore does not match a connection made with s.
    QTest::newRow("object receiver, disconnect(f) misses") << "w.labelled:connect(s, f) w.labelled:disconnect(f)"
        << "f,hi,2" << none;

    // Direct connections to slots of wrapped objects.
    QTest::newRow("slot") << "w.sizeChanged:connect(s, s.greet)" << "" << QStringList{ "greet(5)" };
    QTest::newRow("slot without arguments") << "w.touched:connect(s, s.wave)" << "" << QStringList{ "wave()" };
    // The slot may take fewer arguments than the signal sends; the int of sizeChanged is dropped.
    QTest::newRow("slot taking fewer arguments") << "w.sizeChanged:connect(s, s.wave)" << "" << QStringList{ "wave()" };
    // The method object tells which slot, the first argument tells on which object: s is called
    // although the slot was read from s2.
    QTest::newRow("slot looked up on another object") << "w.sizeChanged:connect(s, s2.greet)" << "" << QStringList{ "greet(5)" };
    // The signal of s is emitted by that of w, and f hears it with the 5 passed through. It needs
    // no Lua between the two signals.
    QTest::newRow("signal to signal") << "s.waved:connect(f) w.sizeChanged:connect(s, s.waved)" << "f,5" << none;
    QTest::newRow("disconnect(o)") << "w.sizeChanged:connect(s, s.greet) w.sizeChanged:connect(s, s.wave) w.sizeChanged:disconnect(s)"
        << "" << none;
    QTest::newRow("disconnect(o) keeps other signals") << "w.sizeChanged:connect(s, s.greet) w.touched:connect(s, s.wave) w.sizeChanged:disconnect(s)"
        << "" << QStringList{ "wave()" };
    QTest::newRow("disconnect(o, m)") << "w.sizeChanged:connect(s, s.greet) w.sizeChanged:connect(s, s.wave) w.sizeChanged:disconnect(s, s.greet)"
        << "" << QStringList{ "wave()" };
    // Both connections have s as the receiver. Naming a function selects the one that calls Lua
    // and leaves the Qt connection to greet.
    QTest::newRow("disconnect(o, f) keeps direct ones") << "w.sizeChanged:connect(s, s.greet) w.sizeChanged:connect(s, f) w.sizeChanged:disconnect(s, f)"
        << "" << QStringList{ "greet(5)" };
    // Direct connections need their receiver named: an empty disconnect ends f's connection but
    // leaves the one to greet.
    QTest::newRow("disconnect() keeps direct ones") << "w.sizeChanged:connect(s, s.greet) w.sizeChanged:connect(f) w.sizeChanged:disconnect()"
        << "" << QStringList{ "greet(5)" };
}

void tst_Signals::connections()
{
    QFETCH(QString, script);
    QFETCH(QString, log);
    QFETCH(QStringList, slotCalls);
    LuaEngine engine;
    SignalScene scene(engine);
    QCOMPARE(evalText(engine, script), QStringLiteral("<none>"));

    // Every row gets all five emissions, so a function connected to the wrong signal shows up as
    // an extra log entry. The order matters because the log is compared as one string.
    emit scene.emitter.labelled(QStringLiteral("hi"), 2);
    emit scene.emitter.sizeChanged(5);
    emit scene.emitter.touched();
    emit scene.emitter.carried(QVariant(QStringLiteral("inner")), 0.5);
    emit scene.emitter.toggled(true);
    QCOMPARE(scene.log(), log);
    QCOMPARE(scene.stranger.m_calls, slotCalls);
    QCOMPARE(scene.stranger2.m_calls, QStringList());
    QVERIFY(!engine.hasUncaughtException());
}

void tst_Signals::connectErrors_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("error");

    // The "t:1:" in front is the position in the script, so these rows also check that the error
    // points at the calling line.
    const QString invalidSignal = QStringLiteral("t:1: Received invalid signal object.");
    const QString ambiguous = QStringLiteral("t:1: Ambiguous method.");
    // With a dot instead of a colon the signal is not passed, and f lands in its place.
    QTest::newRow("dot form, one argument") << "w.touched.connect(f)" << invalidSignal;
    QTest::newRow("no arguments") << "w.touched.connect()" << invalidSignal;
    QTest::newRow("four arguments") << "w.touched.connect(w.touched, t, f, 1)" << invalidSignal;
    QTest::newRow("number as signal") << "w.touched.connect(5, f)" << invalidSignal;
    QTest::newRow("object as signal") << "w.touched.connect(w, f)" << invalidSignal;
    QTest::newRow("slot") << "w.poke:connect(f)" << invalidSignal;
    QTest::newRow("invokable") << "w.twice:connect(f)" << invalidSignal;
    QTest::newRow("overloaded signal") << "w.touched.connect(w.changed, f)" << ambiguous;
    // Without a wrapped receiver to resolve it against, an overloaded method object stays one
    // of several.
    QTest::newRow("overloaded function, table receiver") << "w.sizeChanged:connect(t, w.take)" << ambiguous;
    QTest::newRow("overloaded function, table receiver, disconnect") << "w.sizeChanged:disconnect(t, w.take)" << ambiguous;
    // Merely reading connect from an ambiguous method object raises, before anything is called.
    // The expected text has no script position, unlike the other rows.
    QTest::newRow("clones beside an overload: member") << "return k.moved.connect" << "Ambiguous method.";
    QTest::newRow("clones beside an overload: signal") << "k.tuned.connect(k.moved, f)" << ambiguous;
    // setSize comes from w, a Widget, and cannot be called on s, so the mismatch is reported as a
    // wrong object and not as a wrong signature.
    QTest::newRow("slot of another class") << "w.sizeChanged:connect(s, w.setSize)" << "t:1: Invalid 'this' object.";

    // A direct connection that Qt cannot make names both sides.
    QTest::newRow("int to double") << "k.valueChanged:connect(k, k.take)"
        << "t:1: Cannot connect signal valueChanged(int) to slot take(double).";
    QTest::newRow("QString to int") << "w.labelled:connect(s, s.greet)"
        << "t:1: Cannot connect signal labelled(QString,int) to slot greet(int).";
    QTest::newRow("more slot parameters than the signal has") << "w.sizeChanged:connect(w, w.rename)"
        << "t:1: Cannot connect signal sizeChanged(int) to slot rename(QString,int).";
    QTest::newRow("to a signal") << "w.labelled:connect(s, s.waved)"
        << "t:1: Cannot connect signal labelled(QString,int) to signal waved(int).";
    // tune has two forms for Qt, but the message names the full one only: its shorter clone is no
    // separate choice for the reader.
    QTest::newRow("slot with clones, none fits") << "k.named:connect(k, k.tune)"
        << "t:1: Cannot connect signal named(QString) to slot tune(int,bool).";
    // Real overloads are all listed, joined by "or", since none of them stands for the others.
    QTest::newRow("no overload fits") << "w.carried:connect(w, w.take)"
        << "t:1: Cannot connect signal carried(QVariant,double) to slot take(int) or slot take(QString).";
    // The key chose the one-parameter clone, so the message has to name tuned(int) and not
    // tuned(int,bool).
    QTest::newRow("the signal's clone by signature") << "k['tuned(int)']:connect(k, k.take)"
        << "t:1: Cannot connect signal tuned(int) to slot take(double).";
}

void tst_Signals::connectErrors()
{
    QFETCH(QString, script);
    QFETCH(QString, error);
    LuaEngine engine;
    SignalScene scene(engine);
    // The row's code runs inside a function under pcall, and the error message is returned as the
    // text. A row that raised nothing would return nil and fail the comparison.
    QCOMPARE(evalText(engine, QStringLiteral("local ok, e = pcall(function() %1 end) return e").arg(script)), error);

    // A refused connect must leave nothing behind. These emissions would reach a half-made
    // connection, and the empty logs below show that there is none.
    emit scene.emitter.sizeChanged(5);
    emit scene.emitter.touched();
    emit scene.emitter.labelled(QStringLiteral("hi"), 2);
    emit scene.emitter.carried(QVariant(1), 0.5);
    emit scene.tuner.valueChanged(5);
    emit scene.tuner.named(QStringLiteral("x"));
    emit scene.tuner.tuned(4, true);
    QCOMPARE(scene.log(), QString());
    QCOMPARE(scene.stranger.m_calls, QStringList());
    QCOMPARE(scene.emitter.m_calls, QStringList());
    QCOMPARE(scene.tuner.m_calls, QStringList());
}

void tst_Signals::defaultArgumentsAndOverloads_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("log");
    QTest::addColumn<QStringList>("slotCalls");

    const QStringList none;
    // The host then emits tuned(4, true), valueChanged(3) and named("x"), in that order.
    QTest::newRow("signal with clones") << "k.tuned:connect(f)" << "f,4,true" << none;
    // Connect and disconnect have to settle on the same form of a signal with clones, or the
    // disconnection would look at tuned(int) while the connection sits on tuned(int,bool).
    QTest::newRow("signal with clones, disconnect(f)") << "k.tuned:connect(f) k.tuned:disconnect(f)" << "" << none;
    QTest::newRow("signal with clones, table receiver") << "k.tuned:connect(t, g) k.tuned:disconnect(t, g) k.tuned:connect(t, f)"
        << "f,t,4,true" << none;
    // A signature picks the clone itself, and its parameters.
    QTest::newRow("the signal's clone by signature") << "k['tuned(int)']:connect(f)" << "f,4" << none;
    // Emitted by the script with one argument, the signal gets its C++ default, and f still
    // receives both values: "f,1,false". The host's tuned(4, true) comes last.
    QTest::newRow("signal emitted with either count") << "k.tuned:connect(f) k:tuned(1) k:tuned(2, true)"
        << "f,1,false;f,2,true;f,4,true" << none;
    QTest::newRow("slot called with either count") << "k:tune(1) k:tune(2, true)"
        << "" << QStringList{ "tune(1,false)", "tune(2,true)" };

    // A direct connection takes the candidate that receives the most of the signal's arguments.
    QTest::newRow("slot with clones, fewer arguments") << "k.valueChanged:connect(k, k.tune)"
        << "" << QStringList{ "tune(3,false)" };
    QTest::newRow("slot with clones, every argument") << "k.tuned:connect(k, k.tune)"
        << "" << QStringList{ "tune(4,true)" };
    // valueChanged was connected to tune(int) and tuned to tune(int,bool). Disconnecting k.tune
    // from the first must find the form chosen there and leave the other signal's connection
    // alone.
    QTest::newRow("slot with clones, disconnect(o, m)")
        << "k.valueChanged:connect(k, k.tune) k.tuned:connect(k, k.tune) k.valueChanged:disconnect(k, k.tune)"
        << "" << QStringList{ "tune(4,true)" };
    QTest::newRow("slot with clones, disconnect by the clone's signature")
        << "k.valueChanged:connect(k, k.tune) k.valueChanged:disconnect(k, k['tune(int)'])" << "" << none;
    // valueChanged carries one int, so it reaches the clone tuned(int); the default completes it
    // and f sees 3 and false.
    QTest::newRow("signal with clones as receiver") << "k.tuned:connect(f) k.valueChanged:connect(k, k.tuned)"
        << "f,4,true;f,3,false" << none;
    QTest::newRow("overload of the signal's type") << "k.valueChanged:connect(k, k.pick) k.named:connect(k, k.pick)"
        << "" << QStringList{ "pick(int 3)", "pick(QString x)" };
    // Both overloads of mark could take valueChanged, and mark(int) wins because it receives one
    // argument rather than none. named sends a QString, for which mark() alone fits.
    QTest::newRow("overloads of several lengths") << "k.valueChanged:connect(k, k.mark) k.named:connect(k, k.mark)"
        << "" << QStringList{ "mark(3)", "mark()" };
    QTest::newRow("overloaded slot, disconnect(o, m)")
        << "k.valueChanged:connect(k, k.pick) k.named:connect(k, k.pick) k.valueChanged:disconnect(k, k.pick)"
        << "" << QStringList{ "pick(QString x)" };
}

void tst_Signals::defaultArgumentsAndOverloads()
{
    QFETCH(QString, script);
    QFETCH(QString, log);
    QFETCH(QStringList, slotCalls);
    LuaEngine engine;
    SignalScene scene(engine);
    scene.tuner.m_calls.clear();
    // Slots called by the script itself are logged during this evaluation, ahead of the host's
    // emissions; the row with either argument count relies on that.
    QCOMPARE(evalText(engine, script), QStringLiteral("<none>"));

    emit scene.tuner.tuned(4, true);
    emit scene.tuner.valueChanged(3);
    emit scene.tuner.named(QStringLiteral("x"));
    QCOMPARE(scene.log(), log);
    QCOMPARE(scene.tuner.m_calls, slotCalls);
    QVERIFY(!engine.hasUncaughtException());
}

void tst_Signals::destroyedDeliversItsArgument_data()
{
    QTest::addColumn<bool>("inWorkerThread");
    QTest::newRow("deleted in the engine's thread") << false;
    // Queued to the engine's thread, and delivered once the object is freed.
    QTest::newRow("deleted in another thread") << true;
}

// destroyed(QObject *) has a clone without its parameter; its handlers get the parameter, which
// is nil: the object is going or gone.
void tst_Signals::destroyedDeliversItsArgument()
{
    QFETCH(bool, inWorkerThread);
    LuaEngine engine;
    SignalScene scene(engine);
    QThread thread;
    auto *doomed = new Worker;
    auto *spared = new Widget;
    if (inWorkerThread) {
        // The object moves before the script connects to it, so the connection already spans two
        // threads when destroyed() is emitted.
        doomed->moveToThread(&thread);
        thread.start();
    }
    engine.globalTable().setProperty(QStringLiteral("x"), engine.newQObject(doomed));
    engine.globalTable().setProperty(QStringLiteral("y"), engine.newQObject(spared));
    // The handler counts its arguments as well as printing them: "1,nil" means one argument that
    // is nil, while the clone without a parameter would give a count of 0. The handler of y is
    // removed again and must add nothing.
    QCOMPARE(evalText(engine, QStringLiteral(
                 "x.destroyed:connect(function(...) note(select('#', ...), tostring(...)) end)\n"
                 "y.destroyed:connect(f) y.destroyed:disconnect(f)")),
             QStringLiteral("<none>"));
    if (inWorkerThread) {
        // The blocking call returns after the slot has finished, so by then the object is freed
        // and its destroyed() is waiting in this thread's queue. The empty log below proves that
        // it was not run in the worker thread.
        QMetaObject::invokeMethod(doomed, "fireAndDie", Qt::BlockingQueuedConnection, Q_ARG(int, 1));
        QCOMPARE(scene.log(), QString());
        QCoreApplication::sendPostedEvents();
        // The thread must have ended before its QThread object goes out of scope, since destroying
        // the object of a running thread aborts the program.
        thread.quit();
        thread.wait();
    } else {
        delete doomed;
    }
    delete spared;
    QCOMPARE(scene.log(), QStringLiteral("1,nil"));
    QVERIFY(!engine.hasUncaughtException());
}

// A script's disconnection reaches the connections of its own engine only; direct connections
// that the host made stay too.
void tst_Signals::disconnectStaysInItsEngine()
{
    LuaEngine first;
    LuaEngine second;
    SignalScene scene(first);
    second.globalTable().setProperty(QStringLiteral("w"), second.newQObject(&scene.emitter));
    second.globalTable().setProperty(QStringLiteral("s"), second.newQObject(&scene.stranger));
    second.evaluate(QLatin1String(SceneScript));
    const auto secondLog = [&] { return evalText(second, QStringLiteral("return table.concat(log, ';')")); };

    // Both engines connect the same signal to the same slot, and the host does so too. One
    // emission thus calls greet three times: once for each engine and once for the host.
    first.evaluate(QStringLiteral("w.sizeChanged:connect(f) w.sizeChanged:connect(s, s.greet)"));
    second.evaluate(QStringLiteral("w.sizeChanged:connect(t, g) w.sizeChanged:connect(s, s.greet)"));
    QObject::connect(&scene.emitter, &Widget::sizeChanged, &scene.stranger, &Stranger::greet);
    emit scene.emitter.sizeChanged(1);
    QCOMPARE(scene.log(), QStringLiteral("f,1"));
    QCOMPARE(secondLog(), QStringLiteral("g,t,1"));
    QCOMPARE(scene.stranger.m_calls.size(), 3);

    scene.stranger.m_calls.clear();
    // The first call removes f, the second the direct connection of this engine. Two greet calls
    // remain, from the other engine and from the host.
    first.evaluate(QStringLiteral("w.sizeChanged:disconnect() w.sizeChanged:disconnect(s)"));
    emit scene.emitter.sizeChanged(2);
    QCOMPARE(scene.log(), QStringLiteral("f,1"));
    QCOMPARE(secondLog(), QStringLiteral("g,t,1;g,t,2"));
    QCOMPARE(scene.stranger.m_calls, (QStringList{ "greet(2)", "greet(2)" }));

    scene.stranger.m_calls.clear();
    // With the second engine's direct connection gone as well, the single greet(3) comes from the
    // host's connection.
    second.evaluate(QStringLiteral("w.sizeChanged:disconnect(s)"));
    emit scene.emitter.sizeChanged(3);
    QCOMPARE(scene.stranger.m_calls, QStringList{ "greet(3)" });
}

// A wrapper left without connections is deleted later; a connection made before that
// happens must not go with it.
void tst_Signals::reconnectBeforeEventLoopTurns()
{
    LuaEngine engine;
    SignalScene scene(engine);
    engine.evaluate(QStringLiteral("w.touched:connect(f) w.touched:disconnect(f) w.touched:connect(f)"));
    // Naming the DeferredDelete type runs pending deletions although no event loop is active. If
    // the wrapper were deleted despite its new connection, the emission below would log nothing.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    emit scene.emitter.touched();
    QCOMPARE(scene.log(), QStringLiteral("f"));
}

void tst_Signals::wrapperDeletedAfterEventLoopTurn()
{
    LuaEngine engine;
    SignalScene scene(engine);
    // Wrappers are children of the engine, so their number can be followed from outside. Counting
    // relative to this value leaves out whatever children the engine has already.
    const int childrenBefore = engine.children().size();
    engine.evaluate(QStringLiteral("w.touched:connect(f) w.sizeChanged:connect(f)"));
    // Both connections use f without a receiver and share one wrapper: two connects add one child.
    // It has to survive the loss of the first connection and go with the second.
    QCOMPARE(engine.children().size(), childrenBefore + 1);
    engine.evaluate(QStringLiteral("w.touched:disconnect(f)"));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(engine.children().size(), childrenBefore + 1);

    engine.evaluate(QStringLiteral("w.sizeChanged:disconnect(f)"));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(engine.children().size(), childrenBefore);
}

void tst_Signals::failingFunctionNeverReachesSender()
{
    LuaEngine engine;
    SignalScene scene(engine);
    // Counts the emissions on the C++ side, to show that the Lua errors did not keep the signal
    // from its other receivers.
    QSignalSpy spy(&scene.emitter, &Widget::sizeChanged);
    // connect accepts a value that cannot be called, here 5; the error comes when the signal is
    // emitted. Connecting f after the failing function shows whether later handlers still run.
    QCOMPARE(evalText(engine, QStringLiteral("calls = 0 w.sizeChanged:connect(function(n) calls = calls + 1 error('boom ' .. n) end)\n"
                                             "w.sizeChanged:connect(f) w.touched:connect(5)")),
             QStringLiteral("<none>"));
    for (int i = 1; i <= 3; ++i) {
        // Cleared before every emission, so that the exception checked below belongs to this
        // round: "boom 1", then "boom 2" and "boom 3".
        engine.clearExceptions();
        emit scene.emitter.sizeChanged(i);
        QVERIFY(engine.hasUncaughtException());
        QCOMPARE(engine.uncaughtException().toString(), QStringLiteral("t:1: boom %1").arg(i));
    }
    engine.clearExceptions();
    emit scene.emitter.touched();
    // No script line makes this call, so the message has no position in front.
    QCOMPARE(engine.uncaughtException().toString(), QStringLiteral("attempt to call a number value"));

    QCOMPARE(spy.count(), 3);
    QCOMPARE(scene.log(), QStringLiteral("f,1;f,2;f,3"));
    // Three calls for three emissions: a function that fails stays connected.
    QCOMPARE(evalText(engine, QStringLiteral("return calls")), QStringLiteral("3"));
}

// A value connected as the function is pushed anew at every emission, and a long string is made
// anew: with the memory spent that fails, and the delivery is dropped and reported instead of
// raising where no protected call would catch it.
void tst_Signals::unmadeFunctionDropsDelivery()
{
    LuaEngine engine;
    SignalScene scene(engine);
    // Far more than the garbage of the collecting chunk, which the collection that precedes a
    // refusal frees.
    engine.evaluate(QStringLiteral("w.touched:connect(string.rep('x', 100000))"));
    // Collecting first makes the usage measured next consist of live data, so a limit equal to it
    // leaves no garbage to reuse.
    engine.evaluate(QStringLiteral("collectgarbage()"));
    engine.setMemoryLimit(engine.memoryUsage());
    // Has to be set before the emission. Qt Test fails the test if an announced message does not
    // appear, so this also checks that the drop is reported.
    QTest::ignoreMessage(QtWarningMsg, "Error in signal handler: not enough memory");
    emit scene.emitter.touched();
    QCOMPARE(engine.uncaughtException().toString(), QStringLiteral("not enough memory"));
    // Zero lifts the limit. The connection was kept, so the same emission now gets as far as
    // calling the string, and the error changes accordingly.
    engine.setMemoryLimit(0);
    emit scene.emitter.touched();
    QCOMPARE(engine.uncaughtException().toString(), QStringLiteral("attempt to call a string value"));
}

void tst_Signals::receiverInvalid_data()
{
    QTest::addColumn<QString>("script");
    // S:connect(o, m) after o is gone: o is no valid value any more, so the method object m
    // becomes the receiver; its object is gone too.
    QTest::newRow("object and method object") << "w.sizeChanged:connect(s, m)";
    QTest::newRow("method object receiver") << "w.sizeChanged:connect(m, f)";
}

void tst_Signals::receiverInvalid()
{
    QFETCH(QString, script);
    LuaEngine engine;
    SignalScene scene(engine);
    auto *victim = new Stranger;
    engine.globalTable().setProperty(QStringLiteral("s"), engine.newQObject(victim));
    // The method object is taken while its object lives, because both rows use it after the
    // deletion or across it.
    engine.evaluate(QStringLiteral("m = s.greet"));
    // The row's text decides when the object goes: "(s," marks the row that connects after the
    // deletion. The other one connects first and loses its receiver afterwards.
    if (script.contains(QLatin1String("(s,")))
        delete victim;
    QCOMPARE(evalText(engine, script), QStringLiteral("<none>"));
    if (!script.contains(QLatin1String("(s,")))
        delete victim;

    // Connecting raised nothing in either row; the dead receiver is noticed at the emission. It is
    // logged and the call skipped, with no Lua exception left behind.
    QTest::ignoreMessage(QtCriticalMsg, "receiver is invalid");
    emit scene.emitter.sizeChanged(5);
    QCOMPARE(scene.log(), QString());
    QVERIFY(!engine.hasUncaughtException());
}

void tst_Signals::connectAfterSenderDestroyed()
{
    LuaEngine engine;
    SignalScene scene(engine);
    auto *sender = new Widget;
    engine.globalTable().setProperty(QStringLiteral("x"), engine.newQObject(sender));
    // Once the object is gone its method objects offer no connect: take the functions first.
    engine.evaluate(QStringLiteral("sig = x.sizeChanged connect, disconnect = sig.connect, sig.disconnect"));
    delete sender;

    // A dead sender is a warning and not a script error, so the script goes on. The direct connect
    // and the disconnects that follow are expected to do nothing and raise nothing.
    QTest::ignoreMessage(QtWarningMsg, "Failed to connect signal to Lua function.");
    QCOMPARE(evalText(engine, QStringLiteral("connect(sig, f)")), QStringLiteral("<none>"));
    QCOMPARE(evalText(engine, QStringLiteral("connect(sig, s, s.greet) disconnect(sig, f) disconnect(sig)")),
             QStringLiteral("<none>"));
}

void tst_Signals::destroyingSenderOrReceiver()
{
    LuaEngine engine;
    SignalScene scene(engine);
    auto *sender = new Emitter;
    auto *receiver = new Stranger;
    LuaValue globals = engine.globalTable();
    globals.setProperty(QStringLiteral("x"), engine.newQObject(sender));
    globals.setProperty(QStringLiteral("r"), engine.newQObject(receiver));
    // Five connections with different owners: three on x, of which one leads to r, and two on w
    // that both lead to r. Deleting r and then x must end the right ones and leave the rest
    // working.
    engine.evaluate(QStringLiteral("sig = x.sizeChanged disconnect = sig.disconnect "
                                   "sig:connect(f) sig:connect(t, g) sig:connect(r, r.greet) "
                                   "w.sizeChanged:connect(r, r.greet) w.sizeChanged:connect(r, f)"));
    QVERIFY(!engine.hasUncaughtException());

    delete receiver;
    // The direct connection to r went with its object, while f and g have nothing to do with r and
    // still run.
    emit sender->sizeChanged(1);
    QCOMPARE(scene.log(), QStringLiteral("f,1;g,t,1"));

    delete sender;
    // One message for w's remaining function connection, whose receiver r is dead. The direct one
    // to r.greet ended when r was deleted and has nothing to report.
    QTest::ignoreMessage(QtCriticalMsg, "receiver is invalid");
    emit scene.emitter.sizeChanged(2);
    QCOMPARE(evalText(engine, QStringLiteral("disconnect(sig) disconnect(sig, t) w.sizeChanged:disconnect(r) return 'done'")),
             QStringLiteral("done"));
    QCOMPARE(scene.log(), QStringLiteral("f,1;g,t,1"));
}

// The last wrapper of an engine-owned sender may be collected at any allocation; its
// connections go with it, and what the script still holds of it stays harmless.
void tst_Signals::senderCollectedMeanwhile()
{
    LuaEngine engine;
    SignalScene scene(engine);
    QPointer<Emitter> sender = new Emitter;
    engine.globalTable().setProperty(QStringLiteral("x"), engine.newQObject(sender, LuaEngine::EngineOwnership));
    // Once x is nil, nothing but sig refers to the sender, and sig does not keep it alive. The
    // metamethods would force a collection in the middle of connecting if the library ran them,
    // and could so free the sender under it.
    QCOMPARE(evalText(engine, QStringLiteral(
                 "local mt = { __eq = function() collectgarbage() return false end, __tostring = function() collectgarbage() return '' end }\n"
                 "sig = x.sizeChanged x = nil connect, disconnect = sig.connect, sig.disconnect\n"
                 "local r1, r2 = setmetatable({}, mt), setmetatable({}, mt)\n"
                 "sig:connect(r1, f) sig:connect(r2, f) sig:connect(f) sig:disconnect(r1) return 'done'")),
             QStringLiteral("done"));
    // Distinct receivers have distinct wrappers, so at least those for r2 and for the plain f must
    // exist. The check makes sure that the later count of zero means something.
    const int children = engine.children().size();
    QVERIFY(children >= 2);
    engine.collectGarbage();
    // Gone although the global sig still names one of its signals: a method object does not own
    // its object.
    QVERIFY(sender.isNull());
    // Their only sender is gone: so are the connections, and the wrappers with them.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(engine.children().isEmpty());
    QTest::ignoreMessage(QtWarningMsg, "Failed to connect signal to Lua function.");
    // Both disconnects are silent; the one warning announced above belongs to the connect.
    QCOMPARE(evalText(engine, QStringLiteral("disconnect(sig) disconnect(sig, f) connect(sig, f) return 'done'")),
             QStringLiteral("done"));
}

void tst_Signals::destroyingEngineWithConnections()
{
    // Declared outside the block so that sender and receiver outlive the engine. The emissions
    // after it would otherwise have nobody to come from.
    Emitter emitter;
    Stranger stranger;
    {
        LuaEngine engine;
        engine.globalTable().setProperty(QStringLiteral("w"), engine.newQObject(&emitter));
        engine.globalTable().setProperty(QStringLiteral("s"), engine.newQObject(&stranger));
        engine.evaluate(QLatin1String(SceneScript));
        engine.evaluate(QStringLiteral("w.sizeChanged:connect(f) w.touched:connect(t, g) w.sizeChanged:connect(s, s.greet)"));
        QVERIFY(!engine.hasUncaughtException());
    }
    // The wrappers went with the engine, and so did the direct connection: without its
    // guards a loop through it would recurse without bound.
    emit emitter.sizeChanged(3);
    emit emitter.touched();
    QCOMPARE(stranger.m_calls, QStringList());

    // Another engine finds nothing of the first's to disconnect.
    LuaEngine other;
    other.globalTable().setProperty(QStringLiteral("w"), other.newQObject(&emitter));
    QCOMPARE(evalText(other, QStringLiteral("w.sizeChanged:disconnect() return 'done'")), QStringLiteral("done"));
}

void tst_Signals::emissionFromOwnedObjectDestructor()
{
    deliveries.clear();
    // The two objects cover the two ways an engine deletes what it owns: one is collected while
    // the engine runs, the other goes when the engine is destroyed.
    QPointer<Dying> collected = new Dying;
    QPointer<Dying> closed = new Dying;
    {
        LuaEngine engine;
        LuaValue globals = engine.globalTable();
        globals.setProperty(QStringLiteral("record"), engine.newFunction(recordDelivery));
        globals.setProperty(QStringLiteral("kept"), engine.newQObject(closed, LuaEngine::EngineOwnership));
        {
            // The handle is confined to this block because it refers to the wrapper like a global
            // does. If it lived on, setting dropped to nil would not make the object collectable.
            const LuaValue dropped = engine.newQObject(collected, LuaEngine::EngineOwnership);
            globals.setProperty(QStringLiteral("dropped"), dropped);
        }
        engine.evaluate(QStringLiteral("dropped.touched:connect(function() record('collected') end) dropped = nil\n"
                                       "kept.touched:connect(function() record('closed') end)"));
        QVERIFY(!engine.hasUncaughtException());
        // Collection deletes the object, its destructor emits touched(), and the connected
        // function runs before this call returns. The one recorded delivery proves that Lua can be
        // entered at that point.
        engine.collectGarbage();
        QVERIFY(collected.isNull());
        QCOMPARE(deliveries.size(), 1);
        QCOMPARE(deliveries.first().arguments, QList<QVariant>{ QVariant(QStringLiteral("collected")) });
    }
    // Closing the engine has to delete the object too, with its destructor emitting in the middle
    // of that. Whether the function still ran is left open here.
    QVERIFY(closed.isNull());
}

void tst_Signals::emissionFromAnotherThread_data()
{
    QTest::addColumn<bool>("senderDies");
    QTest::newRow("sender alive") << false;
    QTest::newRow("sender deleted before delivery") << true;
}

// Queued to the engine's thread and delivered there once the event loop turns, with the
// argument types kept from connection time.
void tst_Signals::emissionFromAnotherThread()
{
    QFETCH(bool, senderDies);
    deliveries.clear();
    LuaEngine engine;
    QThread thread;
    auto *worker = new Worker;
    worker->moveToThread(&thread);
    thread.start();
    engine.globalTable().setProperty(QStringLiteral("worker"), engine.newQObject(worker));
    engine.globalTable().setProperty(QStringLiteral("record"), engine.newFunction(recordDelivery));
    QCOMPARE(evalText(engine, QStringLiteral("worker.measured:connect(record)")), QStringLiteral("<none>"));

    // When the blocking call returns the signal has been emitted, and in the row with fireAndDie
    // the sender is freed as well. The list is still empty because the delivery waits for this
    // thread.
    QMetaObject::invokeMethod(worker, senderDies ? "fireAndDie" : "fire", Qt::BlockingQueuedConnection, Q_ARG(int, 4));
    QVERIFY(deliveries.isEmpty());
    // Lua has no Sample: it arrives as an opaque variant of the queued copy.
    QCoreApplication::sendPostedEvents();
    QCOMPARE(deliveries.size(), 1);
    QCOMPARE(deliveries.first().thread, QThread::currentThread());
    QCOMPARE(deliveries.first().arguments.size(), 2);
    QCOMPARE(deliveries.first().arguments.at(0).value<Sample>().value, 4);
    QCOMPARE(deliveries.first().arguments.at(1), QVariant(4.0));

    // A living worker is deleted in its own thread, and before that thread is told to quit. In the
    // other row the pointer is already dangling and must not be used.
    if (!senderDies)
        QMetaObject::invokeMethod(worker, "deleteLater", Qt::BlockingQueuedConnection);
    thread.quit();
    thread.wait();
}

// Qt still delivers an emission queued before its connection was removed.
void tst_Signals::queuedEmissionAfterDisconnect()
{
    deliveries.clear();
    LuaEngine engine;
    QThread thread;
    auto *worker = new Worker;
    worker->moveToThread(&thread);
    thread.start();
    engine.globalTable().setProperty(QStringLiteral("worker"), engine.newQObject(worker));
    engine.globalTable().setProperty(QStringLiteral("record"), engine.newFunction(recordDelivery));
    Widget widget;
    engine.globalTable().setProperty(QStringLiteral("w"), engine.newQObject(&widget));
    // Two connections listen to the worker. The third, on w, is there to keep the table's wrapper
    // in use after the worker's connections are removed.
    engine.evaluate(QStringLiteral("t = {} worker.measured:connect(record) worker.measured:connect(t, record)\n"
                                   "w.touched:connect(t, print)"));

    // Queues two deliveries, one per connection, before the script disconnects.
    QMetaObject::invokeMethod(worker, "fire", Qt::BlockingQueuedConnection, Q_ARG(int, 4));
    // The table's wrapper keeps a connection, and gives the freed slot id to a signal with
    // other parameter types: the queued arguments must not be read with those.
    QCOMPARE(evalText(engine, QStringLiteral("worker.measured:disconnect() w.labelled:connect(t, record) return 'done'")),
             QStringLiteral("done"));
    // One message for each of the two queued deliveries: when they arrive their connections are
    // gone, so the arguments are not read and the function is not called.
    QTest::ignoreMessage(QtCriticalMsg, "connection not found");
    QTest::ignoreMessage(QtCriticalMsg, "connection not found");
    QCoreApplication::sendPostedEvents();
    QVERIFY(deliveries.isEmpty());

    // The new connection works with its own parameter types and is called once, so dropping the
    // stale deliveries did not harm it.
    emit widget.labelled(QStringLiteral("hi"), 2);
    QCOMPARE(deliveries.size(), 1);

    QMetaObject::invokeMethod(worker, "deleteLater", Qt::BlockingQueuedConnection);
    thread.quit();
    thread.wait();
}

void tst_Signals::directConnectionLoops_data()
{
    QTest::addColumn<QString>("script");
    QTest::newRow("signal to its own object's slot") << "a.passed:connect(a, a.relay)";
    // With two objects no signal reaches its own slot directly, so a guard that watched for that
    // alone would miss the loop.
    QTest::newRow("two objects' signals to each other's slots")
        << "a.passed:connect(b, b.relay) b.passed:connect(a, a.relay)";
    // Every level branches 50 ways: only a cut that lasts until the loop unwinds keeps the
    // calls from growing exponentially.
    QTest::newRow("the loop connected 50 times") << "for i = 1, 50 do a.passed:connect(a, a.relay) end";
    // destroyed() emitted by a script, not by Qt: the guard stays.
    QTest::newRow("a loop whose object a script says is destroyed")
        << "a.passed:connect(a, a.relay) a['destroyed()'](a) b['destroyed()'](b)";
}

void tst_Signals::directConnectionLoops()
{
    QFETCH(QString, script);
    LuaEngine engine;
    Relay a;
    Relay b;
    engine.globalTable().setProperty(QStringLiteral("a"), engine.newQObject(&a));
    engine.globalTable().setProperty(QStringLiteral("b"), engine.newQObject(&b));
    QCOMPARE(evalText(engine, script + QStringLiteral(" return 'connected'")), QStringLiteral("connected"));
    // Runs whatever deletions the emitted destroyed() may have scheduled. A guard removed by
    // mistake would be missing from here on, before the loop starts.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    QTest::ignoreMessage(QtWarningMsg, "Signal connections nested too deeply; emissions dropped.");
    // Returning at all is the main result: the recursion is cut, and the script that started it
    // goes on.
    QCOMPARE(evalText(engine, QStringLiteral("a:relay(1) return 'back'")), QStringLiteral("back"));
    // More than one call means the loop did go round before it was cut. In the row with two
    // objects a is called by b, which is why the expected sender below depends on whether b was
    // called.
    QVERIFY(a.m_calls > 1);
    // Still plain Qt connections: the slot sees the emitting object.
    QCOMPARE(a.m_lastSender, b.m_calls ? static_cast<QObject *>(&b) : static_cast<QObject *>(&a));
    // Cutting the loop must not leave the objects muted, or later emissions would be lost.
    QVERIFY(!a.signalsBlocked());
    QVERIFY(!b.signalsBlocked());

    // Once unwound, the objects' signals reach scripts again.
    QCOMPARE(evalText(engine, QStringLiteral("a.passed:disconnect(a) a.passed:disconnect(b) b.passed:disconnect(a) "
                                             "local got a.passed:connect(function(n) got = n end) a:relay(6) return got")),
             QStringLiteral("7"));
}

void tst_Signals::directConnectionGuardsReleased()
{
    LuaEngine engine;
    Emitter emitter;
    auto *stranger = new Stranger;
    engine.globalTable().setProperty(QStringLiteral("w"), engine.newQObject(&emitter));
    engine.globalTable().setProperty(QStringLiteral("s"), engine.newQObject(stranger));
    // A guard may also listen to the sender's destroyed(), so connections to both signals are
    // added up.
    const auto connections = [&] {
        return emitter.connectionsTo(SIGNAL(sizeChanged(int))) + emitter.connectionsTo(SIGNAL(destroyed(QObject*)));
    };
    const int before = connections();
    // A guard left behind per round would add at least 1000 to the count. At the end exactly one
    // direct connection, the one to greet, remains.
    QCOMPARE(evalText(engine, QStringLiteral("for i = 1, 1000 do w.sizeChanged:connect(s, s.greet) "
                                             "w.sizeChanged:disconnect(s, s.greet) end "
                                             "w.sizeChanged:connect(s, s.greet) w.sizeChanged:connect(s, s.wave) "
                                             "w.sizeChanged:disconnect(s, s.wave) return 'done'")),
             QStringLiteral("done"));
    emit emitter.sizeChanged(2);
    QCOMPARE(stranger->m_calls, QStringList{ "greet(2)" });

    // What connects the script's objects, guards included, goes with a disconnection or with
    // either object.
    const int one = connections() - before;
    // More than one shows that the connection brings a guard with it; fewer than ten shows that
    // the thousand earlier rounds left none.
    QVERIFY(one > 1 && one < 10);
    // Deleting the receiver alone must bring the sender's count back to its starting value, though
    // the sender lives on.
    delete stranger;
    QCOMPARE(connections(), before);
}

// Receivers that all print alike and claim to equal each other once shared one hash bucket and
// had their metamethods run at every comparison, against no budget.
void tst_Signals::bookkeepingRunsNoReceiverMetamethods()
{
    LuaEngine engine;
    Emitter emitter;
    engine.globalTable().setProperty(QStringLiteral("w"), engine.newQObject(&emitter));
    // Room for the 7,500 connects and disconnects, which the budget counts as work too.
    engine.setInstructionLimit(2000000);
    // Distinct receivers must count as distinct without asking their metamethods, so the counter
    // has to stay at 0. The loops make 5,000 connects and 2,500 disconnects, and running out of
    // budget would return an error text instead.
    QCOMPARE(evalText(engine, QStringLiteral(
                 "local calls = 0\n"
                 "local mt = { __tostring = function() calls = calls + 1 return 'same' end,\n"
                 "             __eq = function() calls = calls + 1 return true end }\n"
                 "local f = function() end\n"
                 "local receivers = {}\n"
                 "for i = 1, 5000 do receivers[i] = setmetatable({}, mt) w.touched:connect(receivers[i], f) end\n"
                 "for i = 1, 5000, 2 do w.touched:disconnect(receivers[i]) end\n"
                 "return calls")),
             QStringLiteral("0"));
}

// They run no Lua, so only their guard can stop them: once, for good.
void tst_Signals::interruptionEndsDirectConnections()
{
    LuaEngine engine;
    Emitter emitter;
    Stranger stranger;
    engine.globalTable().setProperty(QStringLiteral("w"), engine.newQObject(&emitter));
    engine.globalTable().setProperty(QStringLiteral("s"), engine.newQObject(&stranger));
    QCOMPARE(evalText(engine, QStringLiteral("w.sizeChanged:connect(s, s.greet) return 'connected'")),
             QStringLiteral("connected"));
    QObject::connect(&emitter, &Widget::sizeChanged, &stranger, &Stranger::wave);
    emit emitter.sizeChanged(1);
    engine.setInterrupted(true);
    // The guard notices the interruption during this emission: greet is skipped, and the host's
    // wave still runs.
    emit emitter.sizeChanged(2);
    engine.setInterrupted(false);
    // Clearing the flag does not bring the connection back, so greet(3) is missing as well.
    emit emitter.sizeChanged(3);
    // The host's own connection stays.
    QCOMPARE(stranger.m_calls, (QStringList{ "greet(1)", "wave()", "wave()", "wave()" }));
}

void tst_Signals::disconnectThroughAnotherPath_data()
{
    QTest::addColumn<QString>("connected");
    QTest::addColumn<QString>("disconnected");
    // The first name of a row is the receiver for connect, the second the one for disconnect. If
    // two paths gave two wrappers, the disconnection would find nothing and the function would
    // run.
    QTest::newRow("child read again") << "w.kid" << "w.kid";
    QTest::newRow("child, then the host's wrapper of it") << "w.kid" << "kid";
    QTest::newRow("the host's wrapper, then a conversion") << "kid" << "converted";
}

// An object's wrapper is one however a script reaches it: a connection made with it as the
// receiver is undone through any of them.
void tst_Signals::disconnectThroughAnotherPath()
{
    QFETCH(QString, connected);
    QFETCH(QString, disconnected);
    LuaEngine engine;
    Widget parent;
    auto *kid = new Widget(&parent);
    // The object name is what makes the child readable as w.kid.
    kid->setObjectName(QStringLiteral("kid"));
    LuaValue globals = engine.globalTable();
    globals.setProperty(QStringLiteral("w"), engine.newQObject(&parent));
    globals.setProperty(QStringLiteral("kid"), engine.newQObject(kid));
    globals.setProperty(QStringLiteral("converted"), engine.toLuaValue(QVariant::fromValue<QObject *>(kid)));
    QCOMPARE(evalText(engine, QStringLiteral("calls = 0 local function count() calls = calls + 1 end "
                                             "w.touched:connect(%1, count) w.touched:disconnect(%2, count)")
                                  .arg(connected, disconnected)),
             QStringLiteral("<none>"));
    emit parent.touched();
    QCOMPARE(evalText(engine, QStringLiteral("return calls")), QStringLiteral("0"));
}

// Supplies main() with a QCoreApplication, which the posted events need, and without a GUI. The
// tests defined below it belong to the run as well, since they are declared in the class.
QTEST_GUILESS_MAIN(tst_Signals)
#include "tst_signals.moc"
#include "moc_bridgefixtures.cpp"

// A map nested `depth` levels deep.
static QVariantMap nestedMap(int depth)
{
    QVariantMap map;
    // The innermost map is empty and the loop runs depth - 1 times. Depth 3 wraps it twice, giving
    // { inner: { inner: {} } }, and 201 wraps it 200 times, one level beyond the limit the error
    // names.
    for (int level = 1; level < depth; ++level)
        map = QVariantMap{ { QStringLiteral("inner"), map } };
    return map;
}

void tst_Signals::undeliverableArgumentsAreReported_data()
{
    QTest::addColumn<QVariant>("argument");
    QTest::addColumn<bool>("capped");  // with a memory cap that leaves too little for the argument
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("warning"); // what the conversion logs first, if anything
    // The string has 256 * 1024 characters, and the capped test leaves 64 * 1024 bytes, so the
    // copy for Lua cannot fit.
    QTest::newRow("no memory for the argument")
        << QVariant(QString(256 * 1024, QLatin1Char('x'))) << true << "not enough memory" << QString();
    QTest::newRow("nested too deeply") << QVariant(nestedMap(201)) << false << "Value nested deeper than 200 levels."
                                       << "Cannot convert a value nested deeper than 200 levels";
}

void tst_Signals::undeliverableArgumentsAreReported()
{
    QFETCH(QVariant, argument);
    QFETCH(bool, capped);
    QFETCH(QString, error);
    QFETCH(QString, warning);
    LuaEngine engine;
    Emitter emitter;
    engine.globalTable().setProperty(QStringLiteral("w"), engine.newQObject(&emitter));
    QCOMPARE(evalText(engine, QStringLiteral("called = false w.carried:connect(function() called = true end) "
                                             "return 'connected'")),
             QStringLiteral("connected"));
    // Set relative to the current usage, after connecting, so that the script's own work is not
    // what hits the limit.
    if (capped)
        engine.setMemoryLimit(engine.memoryUsage() + 64 * 1024);
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    // The same text is expected twice: logged behind this prefix, and kept as the engine's
    // uncaught exception.
    QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("Error in signal handler: ") + error));
    emit emitter.carried(argument, 0.5);
    QVERIFY(engine.hasUncaughtException());
    QCOMPARE(engine.uncaughtException().toString(), error);
    // Lifted before the next script, which needs memory itself.
    engine.setMemoryLimit(0);
    // The function was not called with the bad argument missing or replaced: the whole delivery is
    // dropped.
    QCOMPARE(evalText(engine, QStringLiteral("return called")), QStringLiteral("false"));
}
