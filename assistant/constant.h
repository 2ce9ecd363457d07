#ifndef TAVLIO_ASSISTANT_CONSTANT_H
#define TAVLIO_ASSISTANT_CONSTANT_H

#include <map>
#include <mutex>
#include <string>

namespace Tavlio {

enum StrConstName {
    USER_DIR = 0,
    LOG_FILE,
    CONF_FILE,
    CAST_LAUNCHER,
    STATUS_SOCKET,
    CAST_SECTION,
    SERVER_SECTION,
    KEY_DEVICE_NAME,
    KEY_STATEMENT,
    KEY_TRUST_NUM,
    KEY_FILE_STORE_PATH,
};

enum IntConstName {
    CHILD_STOP_WAIT_MS = 0,
};

} // namespace Tavlio

// The assistant's fixed paths, names and numbers. A table is built once, on first use (the
// per-user folders it names are created then), and lives until process exit.
template <typename Key, typename Value>
class Constant {
public:
    // The value, or an empty value for a key that is not in the table.
    static Value GetConstant(Key key)
    {
        std::call_once(sm_once, [] { CreateConstMap(); });
        auto it = sm_map.find(key);
        return it == sm_map.end() ? Value{} : it->second;
    }

private:
    static void CreateConstMap();

    static inline std::once_flag sm_once;
    static inline std::map<Key, Value> sm_map;
};

using StrConstant = Constant<Tavlio::StrConstName, std::string>;
using IntConstant = Constant<Tavlio::IntConstName, int>;

template <>
void Constant<Tavlio::StrConstName, std::string>::CreateConstMap();
template <>
void Constant<Tavlio::IntConstName, int>::CreateConstMap();

#endif
