// The direct-call floor: what Lua 5.2 itself costs for each crossing. The binding knows the
// host class at compile time and calls its members directly: no meta-object, no QVariant, no
// name lookup through QMetaObject. It keeps the raw binding's userdata, standard libraries and
// safety (a script that hands a metamethod the wrong value gets an error, not a crash), and
// does nothing else that costs: its gap to the raw binding is the meta-object layer plus the
// raw binding's plainer type check, and Mirtalune's gap to it is what a general binding adds
// on top of Lua's own call. The state, the host functions and the calls into Lua are the raw
// binding's (benchlua.cpp): they have no meta-object layer to remove.

#include "benchhost.h"
#include "benchlua.h"

namespace {

const char HostMetatable[] = "bench.BenchHost";

// The members a script can reach, as stored in the member table the metamethods look names up
// in. Zero is what lua_tointeger makes of nil, so it stands for "no such member".
enum Member { NoMember = 0, ValueMember, AddMember };

// Upvalues of the metamethods. The metatable is one of them so that the type check is what
// luaL_checkudata does without looking the metatable up by name in the registry, which costs
// the hash of that name on every access.
const int MemberTableUpvalue = 1;
const int MetatableUpvalue = 2;
const int AddMethodUpvalue = 3;

// [-0, +0] The host in the userdata at `index`, or an argument error; `metatable` is the
// pseudo-index of the host metatable.
BenchHost *toHost(lua_State *state, int index, int metatable)
{
    void *data = lua_touserdata(state, index);
    if (data && lua_getmetatable(state, index)) {
        const bool isHost = lua_rawequal(state, -1, metatable);
        lua_pop(state, 1);
        if (isHost)
            return *static_cast<BenchHost **>(data);
    }
    luaL_argerror(state, index, "BenchHost expected");
    return nullptr;
}

// [-0, +0] The same, outside the timed loops, where the metatable is not at hand.
BenchHost *checkHost(lua_State *state, int index)
{
    return *static_cast<BenchHost **>(luaL_checkudata(state, index, HostMetatable));
}

// [-0, +0] The member that the name at `index` stands for.
Member memberAt(lua_State *state, int index)
{
    lua_pushvalue(state, index);
    lua_rawget(state, lua_upvalueindex(MemberTableUpvalue));
    const Member member = Member(lua_tointeger(state, -1));
    lua_pop(state, 1);
    return member;
}

// obj:add(x); its one upvalue is the host metatable.
int addMethod(lua_State *state)
{
    BenchHost *host = toHost(state, 1, lua_upvalueindex(1));
    lua_pushinteger(state, host->add(int(luaL_checkinteger(state, 2))));
    return 1;
}

// __index has to be a function rather than a table of methods, since a table cannot serve the
// property: one hash lookup of the interned name, then the member itself. A method is made
// once per state, so reading one allocates nothing, unlike the raw binding's closure per access.
int hostIndex(lua_State *state)
{
    BenchHost *host = toHost(state, 1, lua_upvalueindex(MetatableUpvalue));
    switch (memberAt(state, 2)) {
    case ValueMember:
        lua_pushinteger(state, host->value());
        break;
    case AddMember:
        lua_pushvalue(state, lua_upvalueindex(AddMethodUpvalue));
        break;
    case NoMember:
        lua_pushnil(state);
        break;
    }
    return 1;
}

int hostNewIndex(lua_State *state)
{
    BenchHost *host = toHost(state, 1, lua_upvalueindex(MetatableUpvalue));
    if (memberAt(state, 2) != ValueMember)
        return luaL_error(state, "cannot write member %s", luaL_tolstring(state, 2, nullptr));
    host->setValue(int(luaL_checkinteger(state, 3)));
    return 0;
}

} // namespace

// connect(obj, 'ping', function), as in the raw binding, but the handler is a lambda connected
// to the signal by its member function pointer: the emission still goes through Qt, which is
// part of what the host pays for a signal, while the dynamic slot, its qt_metacall and the
// argument's QVariant are gone.
int bench::lua::connect(lua_State *state)
{
    BenchHost *host = checkHost(state, 1);
    if (qstrcmp(luaL_checkstring(state, 2), "ping") != 0)
        return luaL_error(state, "no signal %s", lua_tostring(state, 2));
    luaL_checktype(state, 3, LUA_TFUNCTION);
    lua_pushvalue(state, 3);
    const int ref = luaL_ref(state, LUA_REGISTRYINDEX);
    // The host is the context object, so the connection ends with it, before the state closes.
    QObject::connect(host, &BenchHost::ping, host, [state, ref](int x) {
        lua_rawgeti(state, LUA_REGISTRYINDEX, ref);
        lua_pushinteger(state, x);
        if (lua_pcall(state, 1, 0, 0) != LUA_OK) {
            qWarning("signal handler failed: %s", lua_tostring(state, -1));
            lua_pop(state, 1);
        }
    });
    return 0;
}

void bench::lua::openBinding(lua_State *state)
{
    luaL_newmetatable(state, HostMetatable);                        // metatable
    lua_createtable(state, 0, 2);                                   // metatable, members
    lua_pushinteger(state, ValueMember);
    lua_setfield(state, -2, "value");
    lua_pushinteger(state, AddMember);
    lua_setfield(state, -2, "add");
    // [-0, +3] The upvalues of both metamethods, in order; __newindex ignores the method.
    const auto pushUpvalues = [state] {
        lua_pushvalue(state, -1);                                   // members
        lua_pushvalue(state, -3);                                   // metatable
        lua_pushvalue(state, -1);
        lua_pushcclosure(state, addMethod, 1);                      // add
    };
    pushUpvalues();
    lua_pushcclosure(state, hostIndex, 3);
    lua_setfield(state, -3, "__index");
    pushUpvalues();
    lua_pushcclosure(state, hostNewIndex, 3);
    lua_setfield(state, -3, "__newindex");
    lua_pop(state, 2);
}

void bench::lua::pushHost(lua_State *state, BenchHost *host)
{
    *static_cast<BenchHost **>(lua_newuserdata(state, sizeof(BenchHost *))) = host;
    luaL_setmetatable(state, HostMetatable);
}

// The map is made by what the table holds rather than through a conversion for any Lua value;
// it still stores QVariants, since a QVariantMap is the result. Non-string keys and values
// other than numbers, strings and booleans are skipped.
QVariantMap bench::lua::mapAt(lua_State *state, int index)
{
    QVariantMap map;
    if (lua_type(state, index) != LUA_TTABLE)
        return map;
    lua_pushnil(state);
    while (lua_next(state, index < 0 ? index - 1 : index)) {
        // lua_type first: lua_tolstring would turn a number key into a string in place and
        // confuse lua_next.
        if (lua_type(state, -2) == LUA_TSTRING) {
            size_t length = 0;
            const char *key = lua_tolstring(state, -2, &length);
            const QString name = QString::fromUtf8(key, int(length));
            switch (lua_type(state, -1)) {
            case LUA_TNUMBER:
                map.insert(name, lua_tonumber(state, -1));
                break;
            case LUA_TSTRING:
                map.insert(name, QString::fromUtf8(lua_tostring(state, -1)));
                break;
            case LUA_TBOOLEAN:
                map.insert(name, bool(lua_toboolean(state, -1)));
                break;
            default:
                break;
            }
        }
        lua_pop(state, 1);
    }
    return map;
}
