/*
 * Fills the two constant tables, one of strings and one of integers, which GetConstant builds on
 * first use. A new enum value needs an entry here too, or GetConstant returns an empty string or 0
 * for it.
 */
#include "constant.h"

#include "diroperator.h"

namespace {
const char* const INSTALL_ROOT = "/opt/apps/com.velmora.tavlio/files";
}

template <>
void Constant<Tavlio::StrConstName, std::string>::CreateConstMap()
{
    Nevra::DirOperator& dirs = SingletonNew<Nevra::DirOperator>::GetInstance();
    // Must end with a slash, because the socket name is appended without one.
    std::string userDir = dirs.GetTavlioDir();
    std::string logDir = dirs.GetTavlioLogDir();
    sm_map = {
        {Tavlio::USER_DIR, userDir},
        {Tavlio::LOG_FILE, logDir + "/tavlio.log"},
        // userDir ends with "/": the core library builds the same "//" path for the same file.
        {Tavlio::CONF_FILE, userDir + "/tavlio.conf"},
        {Tavlio::CAST_LAUNCHER, std::string(INSTALL_ROOT) + "/pivora/bin/Pivora"},
        {Tavlio::STATUS_SOCKET, userDir + "PivoraIpc"},
        {Tavlio::CAST_SECTION, "Pivora"},
        {Tavlio::SERVER_SECTION, "TavlioServer"},
        {Tavlio::KEY_DEVICE_NAME, "devicename"},
        {Tavlio::KEY_STATEMENT, "statement"},
        {Tavlio::KEY_TRUST_NUM, "trustNum"},
        {Tavlio::KEY_FILE_STORE_PATH, "fileStorePath"},
    };
}

template <>
void Constant<Tavlio::IntConstName, int>::CreateConstMap()
{
    // Three seconds, which BaseApp takes as its default stop wait.
    sm_map = {{Tavlio::CHILD_STOP_WAIT_MS, 3000}};
}
