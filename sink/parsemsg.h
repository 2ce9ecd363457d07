#ifndef MIRAVO_PARSEMSG_H
#define MIRAVO_PARSEMSG_H

#include <map>
#include <string>

int CopyStrSafe(char* dst, unsigned size, const char* src);
int AppendParseStr(char* dst, unsigned size, const char* src);
int AppendStr(char* dst, unsigned size, const char* src);
bool IsAssic(char c);

// One received RTSP-style text: its first line, the "name: value" lines
// (lower-cased) and the remaining lines joined as the body.
class ParseMsg {
public:
    static constexpr unsigned LINE_SIZE = 1024;

    ParseMsg();
    virtual ~ParseMsg();

    int ParseAction(char* text, int len);
    // Wipes the first line and body and forgets the headers.
    void Clear();

    const char* FirstLine() const { return mFirstLine; }
    const char* Body() const { return mBody; }
    const std::map<std::string, std::string>& Headers() const { return mHeaders; }
    // The stored value (with its leading blanks) or null.
    const char* GetHeader(const std::string& name) const;

private:
    char mFirstLine[LINE_SIZE];
    std::map<std::string, std::string> mHeaders;
    char mBody[LINE_SIZE];
};

#endif
