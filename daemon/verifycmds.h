#ifndef NEVRA_DAEMON_VERIFYCMDS_H
#define NEVRA_DAEMON_VERIFYCMDS_H

#include <map>
#include <string>
#include <vector>

namespace Nevra {

// The whitelist of command lines that tavliod may run: the network script, a known verb, the
// exact number of words for that verb and arguments that pass the verb's rules.
// One per process: SingletonNew<Nevra::VerifyCmds>::GetInstance().
class VerifyCmds {
public:
    VerifyCmds();
    ~VerifyCmds() = default;
    VerifyCmds(const VerifyCmds&) = delete;
    VerifyCmds& operator=(const VerifyCmds&) = delete;

    // Longest line admitted. Every line a sender builds is a few hundred bytes at most; a longer
    // one is refused before it is split, so a huge line costs no memory for its words.
    static constexpr size_t MAX_LINE_LENGTH = 4096;

    // The line is split at every single blank; true when the daemon may run it.
    bool Verify(const std::string& command) const;

    // Where the hotspot's key stands in the words of an admitted line, or 0 when it carries
    // none. The key reaches the script on its standard input, never as an argument: every
    // user of the machine can read every process's arguments.
    static size_t KeyWordIndex(const std::vector<std::string>& tokens);
    // What stands in the key's place among the script's arguments.
    static constexpr const char* KEY_ON_STDIN = "-";

private:
    using Tokens = std::vector<std::string>;
    using Check = bool (VerifyCmds::*)(const Tokens&) const;

    void InitCmdMap();

    bool IsExitCmd(const Tokens& tokens) const;
    bool IsAddCmd(const Tokens& tokens) const;
    bool IsDeleteCmd(const Tokens& tokens) const;
    bool IsSearchCmd(const Tokens& tokens) const;
    bool IsKillCmd(const Tokens& tokens) const;
    bool IsReloadCmd(const Tokens& tokens) const;
    bool IsHostapdCmd(const Tokens& tokens) const;
    bool IsVirtCmd(const Tokens& tokens) const;
    bool IsSetIpCmd(const Tokens& tokens) const;
    bool IsDelVirtCmd(const Tokens& tokens) const;
    bool IsUnmanagedCmd(const Tokens& tokens) const;
    bool IsRandomPortCmd(const Tokens& tokens) const;
    bool IsDelRandomPortCmd(const Tokens& tokens) const;
    bool IsUnblockCmd(const Tokens& tokens) const;
    bool IsBtupCmd(const Tokens& tokens) const;
    bool IsNopluginInputCmd(const Tokens& tokens) const;
    bool IsNopluginNullCmd(const Tokens& tokens) const;
    bool IsNohiddenCmd(const Tokens& tokens) const;
    bool IsDisconbtCmd(const Tokens& tokens) const;
    bool IsTeardownCmd(const Tokens& tokens) const;

    // Token count and the network script as token 0, the frame shared by every script verb.
    bool IsScriptLine(const Tokens& tokens, size_t count) const;
    bool IsHostapdArgs(const Tokens& tokens) const;

    static bool IsPidArg(const std::string& word);
    static bool IsSsidArg(const std::string& word);
    static bool IsPskArg(const std::string& word);
    static bool IsChannelArg(const std::string& word);
    static bool IsPortArg(const std::string& word);
    static bool IsRfkillIdArg(const std::string& word);
    // The whole word is decimal digits and its value lies in [min, max].
    static bool IsNumberInRange(const std::string& word, unsigned long min, unsigned long max);
    // The process with this id is hostapd: the only process the script may be asked to kill.
    static bool IsHostapdProcess(const std::string& pid);

    std::string mScriptPath;
    std::map<std::string, Check> mCmdMap;
};

} // namespace Nevra

#endif
