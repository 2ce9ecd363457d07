/*
 * Splits one received text into a first line, headers and a body. ParseAction checks the size and
 * first character, clears the previous message and then takes the text line by line: a line with a
 * colon becomes a header, one without is added to the body. The string helpers refuse text that
 * does not fit instead of cutting it. A failed parse can leave part of a message behind, so the
 * getters are meaningful only after a result of 0.
 */
#include "parsemsg.h"

#include <openssl/crypto.h>

#include <cctype>
#include <cstring>

#include "voltc.h"
#include "sinklog.h"

int CopyStrSafe(char* dst, unsigned size, const char* src)
{
    if (dst == nullptr || src == nullptr || size == 0) {
        MIRAVO_LOGD("RTSP_PARSE: CopyStrSafe invalid input");
        return -1;
    }
    size_t len = std::strlen(src);
    // The terminator needs a byte too: with size 1024, a text of 1023 characters fits and one of
    // 1024 is refused.
    if (len + 1 > size || strcpy_s(dst, size, src) != 0) {
        MIRAVO_LOGD("RTSP_PARSE: CopyStrSafe src is too big len is %zu", len);
        return -1;
    }
    return 0;
}

namespace {
// Shared by AppendStr and AppendParseStr, which differ only in the level at which a failure is
// logged.
int Append(char* dst, unsigned size, const char* src, bool errorLevel)
{
    if (dst == nullptr || src == nullptr || size == 0) {
        if (errorLevel) {
            MIRAVO_LOGE("RTSP_PARSE: AppendStr invalid input");
        } else {
            MIRAVO_LOGD("RTSP_PARSE: AppendParseStr invalid input");
        }
        return -1;
    }
    // The count stops at size, so a dst without a terminator is refused instead of being read past
    // its end. With size 10 and 6 characters used, 4 bytes are left: 3 more characters fit, 4 do
    // not.
    size_t used = strnlen(dst, size);
    size_t len = std::strlen(src);
    if (used >= size || len + 1 > size - used) {
        size_t left = used >= size ? 0 : size - used;
        if (errorLevel) {
            MIRAVO_LOGE("RTSP_PARSE: AppendStr src is too big len is %zu, left %zu", len, left);
        } else {
            MIRAVO_LOGD("RTSP_PARSE: AppendParseStr src is too big len is %zu, left %zu", len, left);
        }
        return -1;
    }
    return strcat_s(dst, size, src) == 0 ? 0 : -1;
}

std::string Lower(const std::string& text)
{
    std::string out = text;
    for (char& c : out) {
        // tolower is undefined for negative values other than EOF, hence the cast for bytes above
        // 127.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}
} // namespace

int AppendParseStr(char* dst, unsigned size, const char* src)
{
    return Append(dst, size, src, false);
}

int AppendStr(char* dst, unsigned size, const char* src)
{
    return Append(dst, size, src, true);
}

bool IsAssic(char c)
{
    return c == ' ' || c == '\r' || c == '\n' || std::isalnum(static_cast<unsigned char>(c)) != 0;
}

ParseMsg::ParseMsg()
{
    std::memset(mFirstLine, 0, sizeof(mFirstLine));
    std::memset(mBody, 0, sizeof(mBody));
}

ParseMsg::~ParseMsg()
{
    Clear();
}

void ParseMsg::Clear()
{
    // Unlike a plain memset, this wipe is not optimised away when the object is about to die. It
    // also leaves mBody empty, which the appending in ParseAction depends on.
    OPENSSL_cleanse(mFirstLine, sizeof(mFirstLine));
    OPENSSL_cleanse(mBody, sizeof(mBody));
    mHeaders.clear();
}

const char* ParseMsg::GetHeader(const std::string& name) const
{
    // Names are stored in lower case, so a lookup with capitals finds nothing. The pointer is good
    // until the next Clear or ParseAction.
    auto it = mHeaders.find(name);
    return it == mHeaders.end() ? nullptr : it->second.c_str();
}

int ParseMsg::ParseAction(char* text, int len)
{
    if (text == nullptr) {
        MIRAVO_LOGD("RTSP_PARSE: ParseAction invalid input");
        return -1;
    }
    // Counting to 2049 is enough to tell that a text is too long. The text must be terminated or
    // have that many readable bytes.
    size_t textLen = strnlen(text, 2049);
    if (textLen < 3 || textLen > 2048) {
        MIRAVO_LOGD("RTSP_PARSE: ParseAction invalid input strlen is %zu", textLen);
        return -1;
    }
    if (!IsAssic(text[0])) {
        MIRAVO_LOGD("RTSP_PARSE: ParseAction invalid input str[0] is %c", text[0]);
        return -1;
    }
    Clear();
    // Split at runs of CR and LF; empty lines separate nothing.
    size_t pos = 0;
    auto nextLine = [&](std::string& line) -> bool {
        while (pos < textLen && (text[pos] == '\r' || text[pos] == '\n')) {
            ++pos;
        }
        if (pos >= textLen) {
            return false;
        }
        size_t end = pos;
        while (end < textLen && text[end] != '\r' && text[end] != '\n') {
            ++end;
        }
        line.assign(text + pos, end - pos);
        pos = end;
        return true;
    };
    std::string line;
    // A text of line ends alone, such as CR LF CR LF, passes the checks above and fails here.
    if (!nextLine(line)) {
        MIRAVO_LOGD("RTSP_PARSE: read the first line failed. no sepline");
        return -1;
    }
    if (line.size() >= LINE_SIZE) {
        MIRAVO_LOGD("RTSP_PARSE: ParseAction error: firstline for copy.");
        return -1;
    }
    if (CopyStrSafe(mFirstLine, sizeof(mFirstLine), line.c_str()) != 0) {
        MIRAVO_LOGD("RTSP_PARSE: ParseAction error: firstline for copy.");
        return -1;
    }
    MIRAVO_LOGD("RTSP_PARSE: read the first line is %s", mFirstLine);
    // Each line is counted with two bytes for its CR LF. A first line of 20 characters and a
    // header of 10 give 22 and then 34, so len must be at least 34.
    long count = static_cast<long>(line.size()) + 2;
    if (count > len) {
        MIRAVO_LOGD("RTSP_PARSE: ParseAction error: firstline %d too big.", static_cast<int>(count));
        return -1;
    }
    while (nextLine(line)) {
        if (line.size() >= LINE_SIZE) {
            MIRAVO_LOGD("RTSP_PARSE: ParseAction error: header for copy.");
            return -1;
        }
        count += static_cast<long>(line.size()) + 2;
        if (count > len) {
            MIRAVO_LOGD("RTSP_PARSE: ParseAction error: read line %d too big.", static_cast<int>(count));
            return -1;
        }
        // The first colon splits the line, so later ones stay in the value: "CSeq: 5" gives "cseq"
        // and " 5". A repeated name replaces the earlier value.
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = Lower(line.substr(0, colon));
            std::string value = Lower(line.substr(colon + 1));
            MIRAVO_LOGD("RTSP_PARSE:         headerlen=%zu, header=%s, valuelen=%zu", name.size(), name.c_str(),
                        value.size());
            mHeaders[name] = value;
        } else {
            MIRAVO_LOGD("RTSP_PARSE: Add nomatched string is %s", line.c_str());
            // Body lines are joined with nothing between them, and the parse fails once they
            // exceed 1023 characters together.
            if (AppendParseStr(mBody, sizeof(mBody), line.c_str()) != 0) {
                MIRAVO_LOGD("RTSP_PARSE: ParseAction error: for strcat.");
                return -1;
            }
        }
    }
    MIRAVO_LOGD("RTSP_PARSE: end of pkt.");
    return 0;
}
