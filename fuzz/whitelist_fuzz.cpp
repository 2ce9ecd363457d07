// The daemon's whitelist on arbitrary lines. Property: a line it admits is short, names the
// network script (or is the exit line, which runs nothing) and a known verb, and every argument
// is a whole word of letters, digits, '_', ':' or '.', the only characters its rules let
// through; nothing in it can change what the script is asked to do.
#include <set>
#include <string>

#include "diroperator.h"
#include "fuzzsupport.h"
#include "singleton.h"
#include "utils.h"
#include "verifycmds.h"

namespace {

bool IsArgumentChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '.';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::set<std::string> kVerbs = {
        "--exit", "--add", "-a", "--delete", "-d", "--search", "-s", "--kill", "--reload", "--hostapd",
        "--virt", "--setIP", "--delVirt", "--unmanaged", "--randomPort", "--randomPortDel", "--unblock",
        "--btup", "--nopluginInput", "--nopluginNull", "--nohidden", "--disconbt", "--teardown"};
    const std::string script = SingletonNew<Nevra::DirOperator>::GetInstance().mNetworkScript;
    const std::string line(reinterpret_cast<const char*>(data), size);
    if (!SingletonNew<Nevra::VerifyCmds>::GetInstance().Verify(line)) {
        return 0;
    }
    FUZZ_CHECK(line.size() <= Nevra::VerifyCmds::MAX_LINE_LENGTH, "admitted a line of %zu bytes", line.size());
    std::vector<std::string> words = Nevra::Utils::Split(line, " ");
    FUZZ_CHECK(words.size() >= 2 && words.size() <= 7, "admitted %zu words", words.size());
    FUZZ_CHECK(kVerbs.count(words[1]) == 1, "admitted the verb [%s]", words[1].c_str());
    if (words[1] == "--exit") {
        // Splitting drops a final blank, so "tavliod --exit " is admitted as well: harmless, since
        // the daemon ends only on the exact line and runs nothing but the script.
        FUZZ_CHECK(words.size() == 2 && words[0] == "tavliod", "admitted the exit verb in [%s]", line.c_str());
        FUZZ_CHECK(words[0] != script, "the exit line [%s] would run the script", line.c_str());
        return 0;
    }
    FUZZ_CHECK(words[0] == script, "admitted the program [%s]", words[0].c_str());
    // The take-down finds what to remove by itself: an argument would be a path or name a caller chose.
    FUZZ_CHECK(words[1] != "--teardown" || words.size() == 2, "admitted the take-down with arguments in [%s]",
               line.c_str());
    for (size_t i = 2; i < words.size(); ++i) {
        FUZZ_CHECK(!words[i].empty(), "admitted an empty argument %zu", i);
        for (char c : words[i]) {
            FUZZ_CHECK(IsArgumentChar(c), "admitted the byte 0x%02x in argument %zu", static_cast<unsigned char>(c), i);
        }
    }
    return 0;
}
