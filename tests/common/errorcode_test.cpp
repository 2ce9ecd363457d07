/*
 * Checks the texts that ErrorInfo returns for error codes, in two ways that complement each other.
 * One test compares chosen codes with their exact wording, so a changed spelling fails; the other
 * walks whole numeric ranges and asks only that each code has some text. Both go through
 * ErrorInfo::Instance() and recognise a missing text by the string "Unknown error".
 */
#include <gtest/gtest.h>

#include "errorcode.h"

namespace {

using namespace Nevra::ErrorCode;

struct TextCase {
    int code;
    const char* text;
};

const TextCase kTextCases[] = {
    {CommonStatus::ACTION_SUCCESS, "Action success"},
    {CommonStatus::GET_RANDOM_SEEDS_FAILED, "get random seed failed"},
    {TcpErrorCode::TCP_UNCONFIGED, "TCP not config "}, // the trailing blank is part of the text
    {DirOperStatus::CREATE_DIR_FAILED, "Open file failed"}, // shares its value with OPEN_FILE_FAILED
    {DirOperStatus::REMOVE_DIR_FAILED, "Invalid file path"},
    {FileOperStatus::SAVE_FILE_FAILED, "Save file failed"},
    {WifiManagerStatus::WIFI_NOT_RESPONSE, "wifi is not responsed"},
    {NevraServerStatus::PROCESS_HAS_BEEN_RUNNING, "Server has been runing"},
    {MiravoStatus::MIRAVO_EVENT_SEND_FAILED, "Miravo event send failed"},
    {BTErrorCode::BTMGR_NOT_RESPONSE, "BLUETOOTH not response"},
    {TcpSessionAuthentStatus::INIT_AUTHHANDLE_FAILED, "Failed to init authhandle"},
    {FileShareErrorCode::FILE_NOT_PERMISSION, "File don't have read permission"},
    {FileShareErrorCode::CLIENT_NEED_PERMISSION, "Peer need file permission to operate"},
    // Codes without a text, negated codes included.
    {600, "Unknown error"},
    {601, "Unknown error"},
    {108, "Unknown error"},
    {-102, "Unknown error"},
    {-1, "Unknown error"},
};

TEST(ErrorCodeTable, Texts)
{
    for (const auto& c : kTextCases) {
        EXPECT_EQ(ErrorInfo::Instance().GetErrorCodeInfo(c.code), c.text) << c.code;
    }
}

// Every group's range holds exactly its named codes: a typo in the table shows up as a hole.
TEST(ErrorCodeTable, EveryGroupRangeIsCovered)
{
    struct Range {
        int first;
        int last;
    };
    // Both ends are inclusive, and the code after each range must have no text, so a code added at
    // the end of a group needs its range extended here.
    const Range ranges[] = {{0, 19}, {100, 106}, {200, 203}, {300, 302}, {400, 421},
                            {500, 507}, {602, 620}, {700, 720}, {800, 805}, {901, 914}};
    int withText = 0;
    for (const auto& r : ranges) {
        for (int code = r.first; code <= r.last; ++code) {
            EXPECT_NE(ErrorInfo::Instance().GetErrorCodeInfo(code), "Unknown error") << code;
            ++withText;
        }
        EXPECT_EQ(ErrorInfo::Instance().GetErrorCodeInfo(r.last + 1), "Unknown error") << r.last + 1;
    }
    // The sum of the range sizes: 20 + 7 + 4 + 3 + 22 + 8 + 19 + 21 + 6 + 14 = 124.
    EXPECT_EQ(withText, 124);
}

} // namespace
