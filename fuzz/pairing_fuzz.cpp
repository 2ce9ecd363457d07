// The pairing service's entry point on the phone's messages over the discovery session: the input
// is the messages of one session joined by the separator byte. What the service sends back goes to
// the double below in place of the discovery library's sender; every reply must be a well-formed
// pairing message on the session being served, and the handshake is answered only when asked.
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <json/json.h>

#include "authent/authentservice.h"
#include "fuzzsupport.h"
#include "lokari.h"
#include "singleton.h"

namespace {

struct Sent {
    int32_t session;
    std::string text;
};
std::mutex g_sentMutex;
std::vector<Sent> g_sent;

Nevra::AuthentService& Pairing()
{
    return *Singleton<Nevra::AuthentService>::GetInstance();
}

// The trust store lives under HOME: a private folder, never the user's.
void PrivateHome()
{
    static const bool done = [] {
        char dir[] = "/tmp/pairing-fuzz-XXXXXX";
        FUZZ_CHECK(::mkdtemp(dir) != nullptr, "no temp folder");
        static std::string home = dir;
        ::setenv("HOME", home.c_str(), 1);
        std::atexit([] { (void)!std::system(("rm -rf '" + home + "'").c_str()); });
        return true;
    }();
    (void)done;
}

}  // namespace

// The double: the library's sender, taken in place of the one libnevra carries.
extern "C" int SendDataOnLokariSession(int32_t sessionId, const unsigned char* data, int32_t length)
{
    FUZZ_CHECK(data != nullptr && length > 0 && length <= LOKARI_MAX_FRAME, "sent %d bytes", length);
    std::lock_guard<std::mutex> lock(g_sentMutex);
    g_sent.push_back({sessionId, std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length))});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    PrivateHome();
    static int32_t session = 0;
    ++session;  // every input is a new phone
    Nevra::DeviceInfo info;
    info.localIp = "127.0.0.1";
    info.localName = "fuzz pc";
    info.localId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    info.remoteId = "fuzzphone";
    info.remoteName = "phone";
    info.trustType = 1;  // the user's answer when nobody is asked: this time
    Pairing().SetDeviceInfo(info);
    {
        std::lock_guard<std::mutex> lock(g_sentMutex);
        g_sent.clear();
    }
    int handshakes = 0;
    for (const std::string& message : fuzz::SplitMessages(data, size)) {
        Json::Value parsed;
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        // Counted as the service reads the type, so this is an upper bound of what it may answer.
        try {
            if (reader->parse(message.data(), message.data() + message.size(), &parsed, nullptr) &&
                parsed.isObject() && parsed["operType"].asInt() == 1) {
                ++handshakes;
            }
        } catch (const Json::Exception&) {
        }
        (void)Pairing().AuthentProcess(session, reinterpret_cast<const unsigned char*>(message.data()),
                                       static_cast<int>(message.size()));
    }
    std::lock_guard<std::mutex> lock(g_sentMutex);
    int handshakeAnswers = 0;
    for (const Sent& sent : g_sent) {
        FUZZ_CHECK(sent.session == session, "sent on session %d while serving %d", sent.session, session);
        Json::Value reply;
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        FUZZ_CHECK(reader->parse(sent.text.data(), sent.text.data() + sent.text.size(), &reply, nullptr) &&
                       reply.isObject() && reply["version"] == "1.0" && reply["operType"].isNumeric(),
                   "malformed reply: %s", sent.text.c_str());
        const double oper = reply["operType"].asDouble();
        FUZZ_CHECK(oper == 1 || oper == 2 || oper == 3, "reply of type %g", oper);
        handshakeAnswers += oper == 1 ? 1 : 0;
    }
    FUZZ_CHECK(handshakeAnswers <= 1 && handshakeAnswers <= handshakes, "%d handshake answers for %d handshakes",
               handshakeAnswers, handshakes);
    return 0;
}
