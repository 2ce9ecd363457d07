/*
 * Gives each subsystem its own namespace of int32_t constants, and ErrorInfo turns a plain number
 * back into text. The groups sit in separate number ranges, except that DirOperStatus repeats 100
 * to 102 of FileOperStatus, so a bare number there does not tell which group it came from.
 * Functions such as DirOperator::CreateDir return these values as int, and callers compare them
 * with ACTION_SUCCESS.
 */
#ifndef NEVRA_COMMON_ERRORCODE_H
#define NEVRA_COMMON_ERRORCODE_H

#include <cstdint>
#include <string>

// Status codes of the libraries and programs: 0 is success, every other value names a failure.
// Each constant is an exported 32-bit object (inline, one symbol per process), so a program can
// read it from the library at run time and still use it in constant expressions.

namespace Nevra {
namespace ErrorCode {

namespace CommonStatus {
// Success is zero, so a result used directly as a condition is true on failure; compare with this
// constant instead.
inline constexpr int32_t ACTION_SUCCESS = 0;
inline constexpr int32_t ACTION_FAILED = 1;
inline constexpr int32_t POINTER_IS_NULL = 2;
inline constexpr int32_t OBJECT_NOT_FOUNT = 3;
inline constexpr int32_t NO_PERMISSIONS = 4;
inline constexpr int32_t ACQUIRE_LOCK_FAILED = 5;
inline constexpr int32_t NEW_FAILED = 6;
inline constexpr int32_t OBJECT_EXISTS = 7;
inline constexpr int32_t INVALID_INPUT_PARAMETER = 8;
inline constexpr int32_t EXE_CMD_FAILED = 9;
inline constexpr int32_t FORMAT_ERROR = 10;
inline constexpr int32_t OPERATION_NOT_ALLOWED = 11;
inline constexpr int32_t EXIT_DECODEORSHOW_PROCESS = 12;
inline constexpr int32_t MEMSET_FAILED = 13;
inline constexpr int32_t MEMCPY_FAILED = 14;
inline constexpr int32_t VEL_NOT_SUPPORT = 15;
inline constexpr int32_t JSON_PARSE_ERROR = 16;
inline constexpr int32_t JSON_BUILD_ERROR = 17;
inline constexpr int32_t JSON_GET_ITEM_ERROR = 18;
// The general codes run without a gap from 0 to 19. A new one has to stay below 100, where the
// file and folder codes begin.
inline constexpr int32_t GET_RANDOM_SEEDS_FAILED = 19;
} // namespace CommonStatus

namespace FileOperStatus {
inline constexpr int32_t OPEN_FILE_FAILED = 100;
inline constexpr int32_t READ_FILE_FAILED = 101;
// The last of the three values shared with DirOperStatus: 102 is also REMOVE_DIR_FAILED, and a
// lookup by number cannot tell the two apart.
inline constexpr int32_t INVALID_FILE_PATH = 102;
// From here on the values belong to files alone. A fourth DirOperStatus code numbered 103 would
// collide with this one and get its text.
inline constexpr int32_t INVALID_FILE_NAME = 103;
inline constexpr int32_t FILE_NOT_EXIST = 104;
inline constexpr int32_t WRITE_FILE_FAILED = 105;
inline constexpr int32_t SAVE_FILE_FAILED = 106;
} // namespace FileOperStatus

namespace DirOperStatus {
// What CreateDir and CreateOthersDir of DirOperator return on failure. It equals OPEN_FILE_FAILED,
// so the wording of its text has to suit both.
inline constexpr int32_t CREATE_DIR_FAILED = 100;
inline constexpr int32_t DIR_NOT_EXIST = 101;
// DirOperator::RemoveDir returns this negated, as -102, when the path is neither a folder nor a
// link. Negate it back before asking ErrorInfo for the text, as no code here is negative.
inline constexpr int32_t REMOVE_DIR_FAILED = 102;
} // namespace DirOperStatus

namespace AvdecodeStatus {
inline constexpr int32_t DECODE_FAILED = 200;
inline constexpr int32_t CROP_FAILED = 201;
inline constexpr int32_t IDR_NOTRANSMISSION = 202;
inline constexpr int32_t RESIZE_ERROR = 203;
} // namespace AvdecodeStatus

namespace NevraServerStatus {
inline constexpr int32_t PROCESS_IS_FIRST_RUNNING = 300;
// The next number, 302, is taken by MIRAVO_EVENT_SEND_FAILED further down, so another code in this
// group would have to start at 303.
inline constexpr int32_t PROCESS_HAS_BEEN_RUNNING = 301;
} // namespace NevraServerStatus

namespace WifiManagerStatus {
inline constexpr int32_t CREATE_AP_FAILED = 400;
inline constexpr int32_t STOP_AP_FAILED = 401;
inline constexpr int32_t GET_AP_CLIENTS_FAILED = 402;
inline constexpr int32_t GET_IW_INTERFACE_FAILED = 403;
inline constexpr int32_t IPTABLES_ADD_FAILED = 404;
inline constexpr int32_t IPTABLES_DELETE_FAILED = 405;
inline constexpr int32_t GET_5G_CHANNEL_FAILED = 406;
inline constexpr int32_t CHECK_COMPATIBILITY_FAILED = 407;
inline constexpr int32_t CREATE_VIRT_INTERFACE_FAILED = 408;
inline constexpr int32_t DEL_VIRT_INTERFACE_FAILED = 409;
inline constexpr int32_t WRITE_UDEV_RULES_FAILED = 410;
inline constexpr int32_t GET_IF_MAC_FAILED = 411;
inline constexpr int32_t GET_IW_INTERFACE_NULL = 412;
inline constexpr int32_t HOSTAPD_RELOAD = 413;
inline constexpr int32_t SET_IP_FAILED = 414;
inline constexpr int32_t WIFI_DISCONNECTED = 415;
inline constexpr int32_t CREATE_PSK_FAILED = 416;
inline constexpr int32_t RUN_HOSTAPD_FAILED = 417;
inline constexpr int32_t WIFIINFO_INIT_FAILED = 418;
inline constexpr int32_t IS_WIFI_CLOSED = 419;
inline constexpr int32_t WIFI_ENV_CHECK_FAILED = 420;
// Codes here run unbroken from 400 to 421; the next free one is 422, and 500 starts the following
// group.
inline constexpr int32_t WIFI_NOT_RESPONSE = 421;
} // namespace WifiManagerStatus

namespace AuthentStatus {
// Not to be mixed up with INIT_AUTHHANDLE_FAILED, which is 805 in TcpSessionAuthentStatus.
inline constexpr int32_t INIT_AUTHENHANDLE_FAILED = 500;
inline constexpr int32_t PORT_DERCYPTION_FAILED = 501;
inline constexpr int32_t CHARSET_CONVERT_FAILED = 502;
inline constexpr int32_t DRAVO_DECRYPT_FAILED = 503;
inline constexpr int32_t WRITE_AUTHENT_INFO_FAILED = 504;
inline constexpr int32_t GET_AUTHENT_INFO_FAILED = 505;
inline constexpr int32_t DRAVO_ENCRYPT_FAILED = 506;
inline constexpr int32_t AUTHENT_SESSION_KEY_FAILED = 507;
} // namespace AuthentStatus

namespace TcpErrorCode {
// This group starts at 602; 600 and 601 have no constant here.
inline constexpr int32_t TCP_UNCONFIGED = 602;
inline constexpr int32_t TCP_SEND_BEFORE_CONNECT = 603;
inline constexpr int32_t TCP_RECEIVE_BEFORE_CONNECT = 604;
inline constexpr int32_t TCP_RECEIVE_FAILED = 605;
inline constexpr int32_t TCP_SEND_FAILED = 606;
inline constexpr int32_t TCP_BIND_FAILED = 607;
inline constexpr int32_t TCP_CREATE_SOC_FAILED = 608;
inline constexpr int32_t TCP_CONNECT_FAILED = 609;
inline constexpr int32_t TCP_CLOSE_SOC_FAILED = 610;
inline constexpr int32_t TCP_NULL_RECEIVE_BUF = 611;
inline constexpr int32_t TCP_ERROR_ARGS = 612;
inline constexpr int32_t TCP_LISTEN_FAILED = 613;
inline constexpr int32_t TCP_SETOPT_FAILED = 614;
inline constexpr int32_t TCP_ANDROID_OFFLINE = 615;
inline constexpr int32_t TCP_GET_SOCKNAME_FAILED = 616;
inline constexpr int32_t TCP_RECEIVE_AGAIN = 617;
inline constexpr int32_t TCP_VERSION_UNCOMP = 618;
// Not zero despite the name: a comparison with ACTION_SUCCESS does not match it, so code that can
// receive it must test for 619 itself.
inline constexpr int32_t TCP_SESSION_AUTH_SUCCESS = 619;
// Separate from TIME_OUT of FileShareErrorCode, which is 911; a check for one does not catch the
// other.
inline constexpr int32_t TCP_TIME_OUT = 620;
} // namespace TcpErrorCode

namespace BTErrorCode {
// The BTK_ and BTMGR_ names share one run of numbers, 700 to 720, and are interleaved in it, so a
// new code of either kind takes 721.
inline constexpr int32_t BTK_UNCONFIGED = 700;
inline constexpr int32_t BTK_CREATE_SOC_FAILED = 701;
inline constexpr int32_t BTK_SETOPT_FAILED = 702;
inline constexpr int32_t BTK_BIND_FAILED = 703;
inline constexpr int32_t BTK_LISTEN_FAILED = 704;
inline constexpr int32_t BTK_SETTIME_FAILED = 705;
inline constexpr int32_t BTK_ACCEPT_FAILED = 706;
inline constexpr int32_t BTK_SEND_FAILED = 707;
inline constexpr int32_t BTK_CONNECT_FAILED = 708;
inline constexpr int32_t BTK_CLOSE_SOC_FAILED = 709;
inline constexpr int32_t BTK_START_FAILED = 710;
inline constexpr int32_t BTMGR_GETMAC_FAILED = 711;
inline constexpr int32_t BTMGR_GETNAME_FAILED = 712;
inline constexpr int32_t BTMGR_SETCONF_FAILED = 713;
inline constexpr int32_t BTK_WAIT_CONNECT = 714;
inline constexpr int32_t BTK_EPOLLCTL_FAILED = 715;
inline constexpr int32_t BTMGR_SCANCONLIST_FAILED = 716;
inline constexpr int32_t BTMGR_GETCLIENTMAC_FAILED = 717;
inline constexpr int32_t BTMGR_DISCONBTDEV_FAILED = 718;
inline constexpr int32_t BTMGR_NO_DEVICE = 719;
inline constexpr int32_t BTMGR_NOT_RESPONSE = 720;
} // namespace BTErrorCode

namespace MiravoStatus {
// Continues the 300 range after PROCESS_HAS_BEEN_RUNNING (301), although the group stands between
// 720 and 800 in this list.
inline constexpr int32_t MIRAVO_EVENT_SEND_FAILED = 302;
} // namespace MiravoStatus

namespace TcpSessionAuthentStatus {
inline constexpr int32_t GET_AUTHFILE_FAILED = 800;
inline constexpr int32_t GET_DEVICEID_FAILED = 801;
inline constexpr int32_t WRITE_AUTHFILE_FAILED = 802;
inline constexpr int32_t GET_AUTHFILESIZE_FAILED = 803;
inline constexpr int32_t DO_AUTHENTHANDSHAKE_FAILED = 804;
inline constexpr int32_t INIT_AUTHHANDLE_FAILED = 805;
} // namespace TcpSessionAuthentStatus

namespace FileShareErrorCode {
// Numbering starts at 901, not 900, and runs without a gap to 914.
inline constexpr int32_t MEMORY_NOT_ENOUGH_TYPE = 901;
inline constexpr int32_t CLIENT_MEMORY_NOT_ENOUGH_TYPE = 902;
inline constexpr int32_t FILE_CHECK_FAIL_TYPE = 903;
inline constexpr int32_t FILE_CHECK_FAIL_CLIENT_TYPE = 904;
inline constexpr int32_t FILE_TRANSFERING_TYPE = 905;
inline constexpr int32_t FILE_TRANSFER_FAIL_TYPE = 906;
inline constexpr int32_t FILE_OVERSIZE_TYPE = 907;
inline constexpr int32_t DIRPATH_NOT_SUPPORT = 908;
inline constexpr int32_t NULLFILE_NOT_SUPPORT = 909;
inline constexpr int32_t CLIENT_FILE_ERROR = 910;
// The bare name is distinct only through its namespace; the TCP group's counterpart carries a
// prefix and the value 620.
inline constexpr int32_t TIME_OUT = 911;
inline constexpr int32_t FILE_NOT_PERMISSION = 912;
inline constexpr int32_t FILE_CMD_SOCKET_ERR = 913;
inline constexpr int32_t CLIENT_NEED_PERMISSION = 914;
} // namespace FileShareErrorCode

// Texts of the codes for log lines. DirOperStatus shares its values with the first three
// FileOperStatus codes and therefore their texts.
class ErrorInfo {
public:
    // Returns a reference, and the private constructor keeps callers from building an object of
    // their own, so lookups go through Instance().GetErrorCodeInfo(code).
    static ErrorInfo& Instance();

    // The code's text, or "Unknown error" for a code without one.
    std::string GetErrorCodeInfo(int code) const;

private:
    // The class has no data members, so there is nothing to set up; declaring the constructor here
    // serves only to make it private.
    ErrorInfo() = default;
};

} // namespace ErrorCode
} // namespace Nevra

#endif
