// libFuzzer target for the host API: every input is a small program of operations on one
// engine, its values and a few host objects. Each operation is one byte, followed by its
// operands; the letters below name the operations so that seeds can be written by hand, spaces
// and newlines between operations are skipped, and any other byte picks an operation by its
// value. An operand byte counts from '0', so digits are small numbers; missing bytes read as
// '0'. The engine may be destroyed midway: the values and host objects that outlive it go on
// being used.
//
//   n S K      number into slot S, of kind K        s S K L B*  string of L bytes, kind K
//   b S B      boolean                              z S K       null or invalid value
//   t S        new table                            g S         global table
//   q S O W F  newQObject of host object O (or a new one), ownership W, options F
//   v S K      newVariant of kind K                 f S N D     newFunction N with slot D as data
//   c A B K    copy A to B (by assignment or copy)  m A B       move A to B
//   w A B      swap A and B                         x S         destroy slot S
//   p S A N    slot A's property N into S           P A N B     set A's property N to B
//   i S A I    slot A's property at index I into S  d A N       has and delete property
//   C S A K B* call A with K arguments, results from slot S on
//   V S        conversions, tests and debug form    = A B       equals
//   k S A      isCallable and data of A into S      G N S       global N set to slot S
//   e C S      evaluate chunk C, results from S on  U S         error record into S, cleared
//   r          collectGarbage                       R           run the event loop briefly
//   h O        new host object O                    D O K       delete host object O
//   E O K B    host object O emits                  L K         set a limit
//   !  B       interrupt or not                     X           destroy the engine
//   y S F G    newEnvironment with flags F, G       Y C S E     evaluate chunk C in slot E

#include "fuzzfixture.h"

#include <luaengine.h>

#include <QtCore/qcoreapplication.h>
#include <QtCore/qpoint.h>
#include <QtCore/qpointer.h>

#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace {

// As the evaluate target: chunks may loop or allocate for ever. Each operation may run Lua, so
// the budget for one run is smaller and the operations are counted.
const qint64 InstructionBudget = 200000;
const qint64 MemoryBudget = 16 * 1024 * 1024;
const int MaxOperations = 200;
const int SlotCount = 8;
const int HostObjectCount = 3;

// Chunks for `e`. Globals a, b and f are whatever the program stored there; h is host object
// 0's wrapper unless the program replaced it.
const char *const Chunks[] = {
    "return function(...) return ... end",
    "return {}",
    "return 1, 'two', true, nil, { 1, 2, { 3 } }",
    "return setmetatable({}, { __eq = function() collectgarbage() return true end })",
    "return setmetatable({}, { __gc = function(o) if h then h.fired:disconnect() end end })",
    "return setmetatable({}, { __call = function(self, ...) collectgarbage() return ... end,"
    " __eq = function(x, y) if h then h.fired:disconnect(x) end return false end })",
    "return setmetatable({}, { __tostring = function() collectgarbage() error('t') end })",
    "h.fired:connect(a, function(...) collectgarbage() end)",
    "h.fired:connect(a)",
    "h.fired:connect(a, b)",
    "h.fired:disconnect(a)",
    "h.fired:disconnect(a, b)",
    "h.fired:disconnect()",
    "h:fire(1)",
    "return h:relay(2)",
    "h.pinged:connect(h, h.deleteLater)",
    "h.fired:connect(h, h['fire(int)'])",
    "h['destroyed()'](h)",
    "collectgarbage()",
    "return h.child, h.plain, h.count, h.name",
    "return h.fired, h.add, h['add(int)'], h.deleteLater",
    "return getmetatable(h).__gc",
    "getmetatable(h).__gc(a)",
    "return coroutine.create(function(...) coroutine.yield(...) return 1 end)",
    "return ('x'):rep(100) .. '\\0' .. 'y', '\\255\\254', 0/0, 1/0, -0.0, 2^53",
    "a.extra = b return a.extra",
    "return a == b, rawequal(a, b), type(a), tostring(b)",
    "error(setmetatable({}, { __tostring = function() collectgarbage() return 'e' end }))",
    "while true do end",
    "local t = {} while true do t[#t + 1] = {} end",
    "return f and f(a, b)",
    "return a(b)",
    "a:deleteLater()",
    "a:deleteMe()",
    "local mt = { __eq = function() collectgarbage() return false end }"
    " h.fired:connect(setmetatable({}, mt), function() end)"
    " h.fired:connect(setmetatable({}, mt), function() end)",
    "return setmetatable({}, { __gc = function(o) saved = o h.fired:connect(o, function() end) end })",
    "h.count = a h.name = b return h.count, h.name",
    "return h.fired:connect(function() error('handler') end)",
    "return require('fuzzmodule'), require(''), require('_G'), require('string')",
    "require('string').rep = a require('fuzzmodule').twice = b return ('x'):rep(2)",
    "return require('fuzzloop')",
    "return h:nest(300), h:nest(150)",
    "local t = { a, a, a } t.t = t return h:takeMap(t), h:takeList({ a, a, b, b })",
    "return h:takeMap({ [1] = a, ['1'] = b }), h:setModeTo(2^32 + 2), h:add(2^32 + 1)",
    "return h:pick(a), h:pick(a, 1), h:pick(a, b), h.child:pick(a)",
    "h.landed:connect(h.child, h.child.land) h.landed:connect(h, h['land(int)']) h:land(1)",
    "h.landed:disconnect(h.child, h.child.land) return h.land, h.landed, h['landed(int)']",
    "h.objectName = a h.sink = b return h.objectName, h.secret, h.sink",
    "h:grow(50, 'child') return h:findChild(a), h:findChildren(b), h:findChildren()",
};
const int ChunkCount = int(sizeof(Chunks) / sizeof(Chunks[0]));

const char *const PropertyNames[] = {
    "count", "ratio", "name", "enabled", "tags", "peer", "readOnly", "objectName", "child", "plain",
    "add", "fire", "fired", "pinged", "deleteLater", "fire(int)", "extra", "a", "b", "h", "f",
    "", "\xff\xfe", "_G", "1", "pick", "land", "landed", "secret", "sink", "findChild", "findChildren",
};
const int PropertyNameCount = int(sizeof(PropertyNames) / sizeof(PropertyNames[0]));

const char *const GlobalNames[] = { "a", "b", "h", "f", "saved" };

class Reader
{
public:
    Reader(const uint8_t *data, size_t size) : m_data(data), m_size(size) {}

    bool atEnd() const { return m_position >= m_size; }
    uint8_t byte() { return atEnd() ? uint8_t('0') : m_data[m_position++]; }
    // An operand below `range`, counted from '0'.
    int operand(int range) { return int(uint8_t(byte() - '0')) % range; }

private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_position = 0;
};

// What one input works on; the natives reach it through this pointer.
struct Program
{
    QPointer<LuaEngine> engine;
    std::array<LuaValue, SlotCount> values;
    std::array<QPointer<FuzzFixture>, HostObjectCount> hosts;
    // Every host object made without a parent, deleted at the end unless something else did.
    std::vector<QPointer<QObject>> made;
    // The object that variants point to: a QVariant holds a plain pointer, so this one is
    // neither published nor deleted before the values are gone.
    QObject anchor;
};

Program *program = nullptr;

FuzzFixture *newHostObject(QObject *parent = nullptr)
{
    auto *object = new FuzzFixture(parent);
    object->setObjectName(QStringLiteral("host"));
    (new FuzzDerived(object))->setObjectName(QStringLiteral("child"));
    (new QObject(object))->setObjectName(QStringLiteral("plain"));
    if (!parent)
        program->made.emplace_back(object);
    return object;
}

// The natives `f` publishes.
LuaValue echo(LuaContext *context, LuaEngine *) { return context->argument(0); }

LuaValue callFirst(LuaContext *context, LuaEngine *)
{
    QList<LuaValue> arguments;
    for (int i = 1; i < context->argumentCount(); ++i)
        arguments.append(context->argument(i));
    return context->argument(0).call(arguments).value(0);
}

LuaValue raiseMessage(LuaContext *context, LuaEngine *) { return context->throwError(QStringLiteral("native")); }
LuaValue raiseData(LuaContext *context, LuaEngine *) { return context->throwValue(context->data()); }
LuaValue returnData(LuaContext *context, LuaEngine *) { return context->data(); }

LuaValue factory(LuaContext *context, LuaEngine *engine)
{
    return engine->newQObject(newHostObject(), LuaEngine::ValueOwnership(context->argument(0).toInteger() % 3));
}

LuaValue collect(LuaContext *context, LuaEngine *engine)
{
    engine->collectGarbage();
    return LuaValue(context->argumentCount());
}

LuaValue throwStd(LuaContext *, LuaEngine *) { throw std::runtime_error("native exception"); }

LuaValue touchFirst(LuaContext *context, LuaEngine *)
{
    LuaValue target = context->argument(0);
    const QString name = context->argument(1).toString();
    target.setProperty(name, context->argument(2));
    return target.property(name);
}

const NativeFunction Natives[] = { echo, callFirst, raiseMessage, raiseData, returnData, factory, collect,
                                   throwStd, touchFirst };
const int NativeCount = int(sizeof(Natives) / sizeof(Natives[0]));

LuaValue makeNumber(Reader &in)
{
    switch (in.operand(8)) {
    case 0: return LuaValue(in.operand(256) - 128);
    case 1: {
        quint32 bits = 0;
        for (int i = 0; i < 4; ++i)
            bits = bits << 8 | in.byte();
        return LuaValue(int(bits));
    }
    case 2: return LuaValue(uint(0xffffffffu - in.operand(256)));
    case 3: return LuaValue(std::numeric_limits<double>::quiet_NaN());
    case 4: return LuaValue(std::numeric_limits<double>::infinity() * (in.operand(2) ? 1 : -1));
    case 5: return LuaValue(-0.0);
    case 6: return LuaValue(std::ldexp(1.0, in.operand(256) - 64) + 0.5);
    default: return LuaValue(std::numeric_limits<double>::max());
    }
}

LuaValue makeString(Reader &in)
{
    const int kind = in.operand(4);
    const int length = in.operand(24);
    QByteArray bytes;
    for (int i = 0; i < length; ++i)
        bytes.append(char(in.byte()));
    switch (kind) {
    case 0: return LuaValue(QString::fromUtf8(bytes));
    case 1: return LuaValue(bytes.constData());
    case 2: return LuaValue(QLatin1String(bytes));
    default: {
        // Raw UTF-16: lone surrogates and NULs included.
        QString text;
        for (int i = 0; i + 1 < bytes.size(); i += 2)
            text.append(QChar(ushort(uchar(bytes.at(i)) << 8 | uchar(bytes.at(i + 1)))));
        return LuaValue(text);
    }
    }
}

QVariant makeVariant(Reader &in, QObject *object)
{
    switch (in.operand(8)) {
    case 0: return QVariant();
    case 1: return QVariant(in.operand(256));
    case 2: return QVariant(QStringLiteral("text"));
    case 3: return QVariant(QStringList{ QStringLiteral("a"), QString() });
    case 4: return QVariantMap{ { QStringLiteral("k"), 1 }, { QStringLiteral("m"), QVariantMap() } };
    case 5: return QVariant(QPoint(1, 2));
    case 6: return QVariant::fromValue(object);
    default: return QVariant(QByteArray("\0\xff", 2));
    }
}

// Reads every conversion and test; the results only have to be computable.
void convert(const LuaValue &value)
{
    QString text;
    QDebug(&text) << value;
    (void)value.isValid();
    (void)value.isNull();
    (void)value.engine();
    (void)value.isBool();
    (void)value.isString();
    (void)value.isNumber();
    (void)value.isQObject();
    (void)value.isVariant();
    (void)value.isTable();
    (void)value.isObject();
    (void)value.toString();
    (void)value.toBool();
    (void)value.toDouble();
    (void)value.toInteger();
    if (QObject *object = value.toQObject())
        (void)object->objectName();
    QDebug(&text) << value.toVariant();
}

void placeResults(const QList<LuaValue> &results, int first)
{
    for (int i = 0; i < results.size() && i < 3; ++i)
        program->values[(first + i) % SlotCount] = results.at(i);
}

void setLimit(LuaEngine *engine, int kind)
{
    switch (kind) {
    case 0: engine->setInstructionLimit(1000); break;
    case 1: engine->setInstructionLimit(20000); break;
    case 2: engine->setInstructionLimit(InstructionBudget); break;
    case 3: engine->setMemoryLimit(engine->memoryUsage() + 4096); break;
    case 4: engine->setMemoryLimit(engine->memoryUsage() + 256 * 1024); break;
    default: engine->setMemoryLimit(engine->memoryUsage() + MemoryBudget); break;
    }
}

void runEventLoop()
{
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

const char OperationLetters[] = "nsbztgqvfcmwxpPidCV=kGeUrRhDEL!XyY";
const int OperationCount = int(sizeof(OperationLetters)) - 1;

void run(Reader &in, int operation)
{
    Program &p = *program;
    LuaEngine *engine = p.engine.data();
    auto slot = [&]() -> LuaValue & { return p.values[in.operand(SlotCount)]; };
    auto name = [&]() { return QString::fromUtf8(PropertyNames[in.operand(PropertyNameCount)]); };
    auto host = [&]() -> QPointer<FuzzFixture> & { return p.hosts[in.operand(HostObjectCount)]; };

    // Operands are read in their order in the input: each is taken into a local first, since
    // an assignment evaluates its right side before its left.
    switch (OperationLetters[operation]) {
    case 'n': {
        LuaValue &target = slot();
        target = makeNumber(in);
        break;
    }
    case 's': {
        LuaValue &target = slot();
        target = makeString(in);
        break;
    }
    case 'b': {
        LuaValue &target = slot();
        target = LuaValue(bool(in.operand(2)));
        break;
    }
    case 'z': {
        LuaValue &target = slot();
        target = in.operand(2) && engine ? engine->nullValue() : LuaValue();
        break;
    }
    case 't': {
        LuaValue &target = slot();
        if (engine)
            target = engine->newObject();
        break;
    }
    case 'g': {
        LuaValue &target = slot();
        if (engine)
            target = engine->globalTable();
        break;
    }
    case 'q': {
        LuaValue &target = slot();
        const int which = in.operand(HostObjectCount + 2);
        const int ownership = in.operand(4);
        const int options = in.operand(256);
        QObject *object = nullptr;
        if (which < HostObjectCount)
            object = p.hosts[which].data();
        else if (which == HostObjectCount)
            object = newHostObject(ownership == LuaEngine::ParentOrEngineOwnership && p.hosts[0] ? p.hosts[0].data() : nullptr);
        const LuaEngine::QObjectWrapOptions wrapOptions(
            QFlag((options & 0x3f) | (options & 0x40 ? int(LuaEngine::CreateDynamicProperties) : 0)));
        if (engine)
            target = engine->newQObject(object, LuaEngine::ValueOwnership(ownership), wrapOptions);
        break;
    }
    case 'v': {
        LuaValue &target = slot();
        const QVariant variant = makeVariant(in, &p.anchor);
        if (engine)
            target = engine->newVariant(variant);
        break;
    }
    case 'f': {
        LuaValue &target = slot();
        const NativeFunction function = Natives[in.operand(NativeCount)];
        const LuaValue data = slot();
        if (engine)
            target = engine->newFunction(function, data);
        break;
    }
    case 'c': {
        LuaValue &from = slot();
        LuaValue &to = slot();
        if (in.operand(2)) {
            LuaValue copy(from);
            to.swap(copy);
        } else {
            to = from;
        }
        break;
    }
    case 'm': {
        LuaValue &from = slot();
        LuaValue &to = slot();
        to = std::move(from);
        break;
    }
    case 'w': {
        LuaValue &a = slot();
        a.swap(slot());
        break;
    }
    case 'x': slot() = LuaValue(); break;
    case 'p': {
        LuaValue &target = slot();
        const LuaValue source = slot();
        target = source.property(name());
        break;
    }
    case 'P': {
        LuaValue &target = slot();
        const QString key = name();
        target.setProperty(key, slot());
        break;
    }
    case 'i': {
        LuaValue &target = slot();
        const LuaValue source = slot();
        target = source.property(in.operand(256) - 8);
        break;
    }
    case 'd': {
        LuaValue &target = slot();
        const QString key = name();
        if (target.hasProperty(key))
            target.deleteProperty(key);
        break;
    }
    case 'C': {
        const int first = in.operand(SlotCount);
        const LuaValue function = slot();
        const int count = in.operand(5);
        QList<LuaValue> arguments;
        for (int i = 0; i < count; ++i)
            arguments.append(slot());
        placeResults(function.call(arguments), first);
        break;
    }
    case 'V': convert(slot()); break;
    case '=': {
        const LuaValue &a = slot();
        (void)a.equals(slot());
        break;
    }
    case 'k': {
        LuaValue &target = slot();
        const LuaValue source = slot();
        if (source.isCallable())
            target = source.data();
        break;
    }
    case 'G': {
        const QString global = QString::fromLatin1(GlobalNames[in.operand(int(sizeof(GlobalNames) / sizeof(GlobalNames[0])))]);
        const LuaValue value = slot();
        if (engine)
            engine->globalTable().setProperty(global, value);
        break;
    }
    case 'e': {
        const char *chunk = Chunks[in.operand(ChunkCount)];
        const int first = in.operand(SlotCount);
        if (engine)
            placeResults(engine->evaluate(QString::fromUtf8(chunk)), first);
        break;
    }
    case 'U': {
        LuaValue &target = slot();
        if (engine) {
            target = engine->uncaughtException();
            (void)engine->uncaughtExceptionBacktrace();
            (void)engine->uncaughtExceptionLineNumber();
            engine->clearExceptions();
        }
        break;
    }
    case 'r':
        if (engine)
            engine->collectGarbage();
        break;
    case 'R': runEventLoop(); break;
    case 'h': host() = newHostObject(); break;
    case 'D': {
        QPointer<FuzzFixture> &object = host();
        const int how = in.operand(3);
        if (!object)
            break;
        if (how == 0)
            delete object.data();
        else if (how == 1)
            object->deleteLater();
        else
            delete object->findChild<FuzzFixture *>(QStringLiteral("child"));
        break;
    }
    case 'E': {
        QPointer<FuzzFixture> &object = host();
        const int kind = in.operand(3);
        const int value = in.operand(256);
        if (!object)
            break;
        if (kind == 0)
            emit object->fired(value, object->objectName());
        else if (kind == 1)
            emit object->pinged();
        else
            object->relay(value);
        break;
    }
    case 'L': {
        const int kind = in.operand(6);
        if (engine)
            setLimit(engine, kind);
        break;
    }
    case '!': {
        const bool interrupted = in.operand(2);
        if (engine)
            engine->setInterrupted(interrupted);
        break;
    }
    case 'X': delete engine; break;
    case 'y': {
        LuaValue &target = slot();
        const int flags = in.operand(256) | in.operand(4) << 8;
        if (engine)
            target = engine->newEnvironment(LuaEngine::StandardLibraries(QFlag(flags)));
        break;
    }
    case 'Y': {
        const char *chunk = Chunks[in.operand(ChunkCount)];
        const int first = in.operand(SlotCount);
        const LuaValue environment = slot();
        if (engine)
            placeResults(engine->evaluate(QString::fromUtf8(chunk), QStringLiteral("=sandbox"), environment), first);
        break;
    }
    }
    // Seeds should do what they say; this shows each operation and the errors it left.
    static const bool verbose = qEnvironmentVariableIsSet("MIRTALUNE_FUZZ_VERBOSE");
    if (verbose) {
        const bool failed = p.engine && p.engine->hasUncaughtException();
        qWarning("%c%s%s", OperationLetters[operation], failed ? " uncaught: " : "",
                 failed ? qPrintable(p.engine->uncaughtException().toString()) : "");
    }
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int argc = 1;
    static char name[] = "fuzz_hostapi";
    static char *argv[] = { name, nullptr };
    // Registry buckets, and so the order of some deliveries, follow Qt's hash seed.
    static const bool fixedSeed = qputenv("QT_HASH_SEED", "0");
    static QCoreApplication application(argc, argv);
    Q_UNUSED(fixedSeed);

    {
        Program state;
        program = &state;
        state.engine = new LuaEngine(LuaEngine::BaseLibrary | LuaEngine::TableLibrary | LuaEngine::StringLibrary
                                     | LuaEngine::MathLibrary | LuaEngine::CoroutineLibrary);
        state.engine->setInstructionLimit(InstructionBudget);
        state.engine->setMemoryLimit(state.engine->memoryUsage() + MemoryBudget);
        state.engine->setModuleSearchPaths({ QStringLiteral(MIRTALUNE_FUZZ_MODULES) });
        for (QPointer<FuzzFixture> &host : state.hosts)
            host = newHostObject();
        state.engine->globalTable().setProperty(QStringLiteral("h"), state.engine->newQObject(state.hosts[0]));

        Reader in(data, size);
        for (int count = 0; count < MaxOperations && !in.atEnd(); ++count) {
            const uint8_t byte = in.byte();
            if (byte == ' ' || byte == '\n')
                continue;
            const char *letter = static_cast<const char *>(memchr(OperationLetters, byte, OperationCount));
            run(in, letter && byte ? int(letter - OperationLetters) : byte % OperationCount);
        }

        // The values may outlive the engine, and the host objects both.
        delete state.engine.data();
        for (LuaValue &value : state.values)
            convert(value);
        state.values = {};
        runEventLoop();
        for (const QPointer<QObject> &object : state.made)
            delete object.data();
        program = nullptr;
    }
    // Wrappers asked for their deletion; their engine is gone, so this only frees them.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
