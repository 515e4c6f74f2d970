/*
 * Makes, copies, moves and destroys LuaValue handles and the reference-counted parts behind them.
 * A handle is a tagged word that holds a bool, int or double itself, the address of the shared
 * invalid part, or the address of a counted part, so isInline() is tested before anything is read
 * through d. When the last handle lets go, deref() releases what the part holds and deletes it,
 * and its memory goes to a free list of the current thread.
 */
#include "luavalue_p.h"
#include "../engine/luacontext_p.h"
#include "../engine/luaengine_p.h"
#include "../engine/protectedrun_p.h"
#include "../bridge/userdatarecord_p.h"
#include "../compat/platform_p.h"

using namespace MirtalunePrivate;

namespace {

// Laid over the memory of a freed block, so the list needs no storage of its own; a block must be
// at least a pointer in size.
struct FreeBlock
{
    FreeBlock *next;
};

// Trivially destructible on purpose: values held by static objects are freed after this
// thread's storage would otherwise have been destroyed.
struct FreeList
{
    FreeBlock *head;
    int size;
    bool drainsAtThreadEnd;

    // Every block of one list has the same size.
    void *take(size_t bytes)
    {
        if (!head)
            return ::operator new(bytes);
        FreeBlock *block = head;
        head = block->next;
        --size;
        return block;
    }

    void give(void *block)
    {
        if (!drainsAtThreadEnd)
            watchThreadEnd();
        // At most Capacity blocks are kept per thread; the surplus goes back to the heap.
        if (size >= Capacity) {
            ::operator delete(block);
            return;
        }
        auto *free = static_cast<FreeBlock *>(block);
        free->next = head;
        head = free;
        ++size;
    }

    // Frees the blocks kept; what is given back afterwards is freed at once.
    void drain()
    {
        while (head) {
            FreeBlock *block = head;
            head = block->next;
            ::operator delete(block);
        }
        // A full count makes give() free at once, and the null head sends take() to the heap, so
        // the count never falls again.
        size = Capacity;
    }

    void watchThreadEnd();

    static const int Capacity = 1024;
};

MIRTALUNE_INITIAL_EXEC_TLS thread_local FreeList privateParts = { nullptr, 0, false };

// A thread that ends would leave its list's blocks behind: this drains them then. It is reached
// once per thread, from the first block given back, so the list keeps its plain access.
struct FreeListDrain
{
    ~FreeListDrain() { privateParts.drain(); }
};
thread_local FreeListDrain drainAtThreadEnd;

void FreeList::watchThreadEnd()
{
    drainsAtThreadEnd = true;
    // Using the thread_local object makes this thread construct it, which registers its destructor
    // to run when the thread ends.
    static_cast<void>(&drainAtThreadEnd);
}

}

void *LuaValuePrivate::operator new(size_t size)
{
    // A class derived from this one may ask for another size, which must not enter a list of equal
    // blocks.
    return size == sizeof(LuaValuePrivate) ? privateParts.take(size) : ::operator new(size);
}

// A part deleted on another thread than the one that made it joins the deleting thread's list.
void LuaValuePrivate::operator delete(void *block, size_t size)
{
    if (size == sizeof(LuaValuePrivate))
        privateParts.give(block);
    else
        ::operator delete(block);
}

namespace MirtalunePrivate {

EnginePointer &EnginePointer::operator=(LuaEngine *engine)
{
    const LuaEnginePrivate *d = LuaEnginePrivate::get(engine);
    EngineAnchor *anchor = d ? d->m_anchor : nullptr;
    // Assigning an engine with the same anchor leaves the holder count alone; without an engine
    // the old anchor is let go and none is kept.
    if (anchor != m_anchor) {
        if (anchor)
            anchor->holders.ref();
        release();
        m_anchor = anchor;
    }
    return *this;
}

} // namespace MirtalunePrivate

LuaValuePrivate LuaValuePrivate::s_invalid;

// Serves the generic holdVariant(): a QVariant handed over that holds 2.5 is noted as a Double
// with m_held.number 2.5, just as a plain double would be.
void LuaValuePrivate::noteHeldType()
{
    m_heldType = m_variant->userType();
    switch (m_heldType) {
    case QMetaType::Double:
        m_held.number = *static_cast<const double *>(m_variant->constData());
        break;
    case QMetaType::Int:
        m_held.integer = *static_cast<const int *>(m_variant->constData());
        break;
    case QMetaType::Bool:
        m_held.boolean = *static_cast<const bool *>(m_variant->constData());
        break;
    // m_held is left unset here, so readers must check m_heldType first.
    default:
        break;
    }
}

// The value must be invalid or the sole holder of its part, since filling in a shared part would
// change its copies too. The static part is not counted, so replacing it needs no deref().
LuaValuePrivate *LuaValuePrivate::ownPart(LuaValue &value)
{
    Q_ASSERT(!isInline(value.d));
    if (value.d == &s_invalid)
        value.d = new LuaValuePrivate;
    Q_ASSERT(value.d->m_refCount.loadRelaxed() == 1);
    return value.d;
}

LuaValue::LuaValue()
    : d(LuaValuePrivate::invalid())
{
}

// The new part starts with a count of one, which belongs to the handle that receives it.
template <typename Held>
static LuaValuePrivate *variantPrivate(Held &&value)
{
    auto *d = new LuaValuePrivate;
    d->m_kind = LuaValuePrivate::Variant;
    d->holdVariant(std::forward<Held>(value));
    return d;
}

LuaValuePrivate *LuaValuePrivate::partOfInline(const LuaValuePrivate *d)
{
    switch (inlineTag(d)) {
    case InlineInt:
        return variantPrivate(inlineIntOf(d));
    case InlineBool:
        return variantPrivate(inlineBoolOf(d));
    default:
        return variantPrivate(inlineDoubleOf(d));
    }
}

// 0.5 has its three lowest bits clear and stays in the handle; the bits of 0.1 end in 010, so
// inlineDouble() gives null and a part is allocated.
template <typename Held>
static LuaValuePrivate *inlineOrPart(LuaValuePrivate *inlineValue, Held value)
{
    return inlineValue ? inlineValue : variantPrivate(value);
}

LuaValue::LuaValue(bool value) : d(inlineOrPart(LuaValuePrivate::inlineBool(value), value)) {}
LuaValue::LuaValue(int value) : d(inlineOrPart(LuaValuePrivate::inlineInt(value), value)) {}
// Unsigned and 64-bit integers have no inline form and take a part even when small.
LuaValue::LuaValue(unsigned int value) : d(variantPrivate(value)) {}
LuaValue::LuaValue(qint64 value) : d(variantPrivate(qlonglong(value))) {}
LuaValue::LuaValue(quint64 value) : d(variantPrivate(qulonglong(value))) {}
LuaValue::LuaValue(double value) : d(inlineOrPart(LuaValuePrivate::inlineDouble(value), value)) {}
LuaValue::LuaValue(const char *value) : d(variantPrivate(QString::fromUtf8(value, -1))) {}
LuaValue::LuaValue(const QString &value) : d(variantPrivate(value)) {}
LuaValue::LuaValue(const QLatin1String &value) : d(variantPrivate(value)) {}
LuaValue::LuaValue(const QByteArray &value) : d(variantPrivate(value)) {}

LuaValue::LuaValue(const LuaValue &other)
    : d(other.d)
{
    LuaValuePrivate::ref(d);
}

LuaValue::LuaValue(LuaValue &&other)
    : d(other.d)
{
    // The count moves along with the part; the source stays usable as an invalid value.
    other.d = LuaValuePrivate::invalid();
}

LuaValue::~LuaValue()
{
    LuaValuePrivate::deref(d);
}

LuaValue &LuaValue::operator=(const LuaValue &other)
{
    // Comparing parts covers self-assignment and two handles that already share one.
    if (other.d != d) {
        LuaValuePrivate::ref(other.d);
        LuaValuePrivate *old = d;
        d = other.d;
        // Dropped last, because destroying the old part may destroy `other` too, if it lives
        // inside the variant held there.
        LuaValuePrivate::deref(old);
    }
    return *this;
}

LuaValue &LuaValue::operator=(LuaValue &&other)
{
    // Compares addresses, not parts: two handles sharing a part of count 2 must still leave it at
    // 1 and the source invalid. Moving a value onto itself would otherwise lose it.
    if (&other != this) {
        LuaValuePrivate *old = d;
        d = other.d;
        other.d = LuaValuePrivate::invalid();
        LuaValuePrivate::deref(old);
    }
    return *this;
}

bool LuaValue::isValid() const
{
    if (LuaValuePrivate::isInline(d))
        return true;
    switch (d->m_kind) {
    case LuaValuePrivate::Null:
        return true;
    case LuaValuePrivate::Variant:
        return d->m_variant && d->m_variant->isValid();
    case LuaValuePrivate::Referenced: {
        if (d->m_ref == LUA_NOREF || d->m_ref == LUA_REFNIL)
            return false;
        const int type = d->referencedType();
        // The engine is gone or its state is closed, so the reference means nothing any more.
        if (type == LUA_TNONE)
            return false;
        if (type != LUA_TUSERDATA && type != LUA_TLIGHTUSERDATA)
            return true;
        // A userdata reference can outlast what it wraps, so it is valid only while its record is
        // live.
        const UserDataRecord *record = d->userData();
        return record && isLive(record);
    }
    case LuaValuePrivate::Invalid:
        break;
    }
    return false;
}

bool LuaValue::isNull() const
{
    return !LuaValuePrivate::isInline(d) && d->m_kind == LuaValuePrivate::Null;
}

LuaEngine *LuaValue::engine() const
{
    return LuaValuePrivate::isInline(d) ? nullptr : d->m_engine.data();
}

LuaEnginePrivate *LuaValuePrivate::liveEngine() const
{
    LuaEnginePrivate *engine = LuaEnginePrivate::get(m_engine.data());
    // An engine object can still exist when it has no current state, so both are checked before
    // Lua is touched.
    return engine && engine->currentState() ? engine : nullptr;
}

void LuaValuePrivate::releaseHeld()
{
    if (m_kind == Referenced) {
        if (LuaEnginePrivate *engine = liveEngine()) {
            if (m_ref != LUA_REFNIL && m_ref != LUA_NOREF) {
                lua_State *state = engine->currentState();
                // The value table's free-list head always exists, so unref only overwrites
                // entries and can neither allocate nor raise.
                if (lua_checkstack(state, 2)) {
                    engine->pushValueTable();
                    luaL_unref(state, -1, m_ref);
                    lua_pop(state, 1);
                }
            }
        }
        m_ref = LUA_REFNIL;
    } else if (m_kind == Variant) {
        dropVariant();
    }
    // Set last, since m_kind tells which member of the union m_ref and m_variant is in use;
    // release() then does nothing if called again.
    m_kind = Invalid;
}

