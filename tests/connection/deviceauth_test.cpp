// The device-authentication layer between two in-process peers: both ends of the PIN exchange,
// the key-based exchange of a trusted peer, and refusals.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "childprocess.h"
#include "tempdir.h"
#include "testutils.h"
#include "veldeviceauth.h"
#include "velkeystore.h"

namespace {

// The directory behind the three store callbacks. It lives for the whole suite, so records saved
// in one test stay on disk for the next, and StorePath needs it to be set.
std::unique_ptr<NevraTest::TempDir> g_dir;

std::string StorePath(const char* name)
{
    return *g_dir / name;
}
// Opens the file anew on each call and returns the bytes actually read, so a short read counts as
// success: 16 bytes asked at offset 4 of a 10-byte file gives 6. A missing file, or an offset at
// the end, gives -1.
int ReadStore(const char* name, unsigned int offset, unsigned char* buf, unsigned int len)
{
    std::ifstream in(StorePath(name), std::ios::binary);
    in.seekg(offset);
    in.read(reinterpret_cast<char*>(buf), len);
    return in.gcount() > 0 ? static_cast<int>(in.gcount()) : -1;
}
int WriteStore(const char* name, unsigned int offset, const unsigned char* data, unsigned int len)
{
    // Truncation makes each write replace the whole file, so a shorter store leaves no stale tail
    // from a longer one.
    std::ofstream out(StorePath(name), std::ios::binary | std::ios::trunc);
    out.seekp(offset);
    out.write(reinterpret_cast<const char*>(data), len);
    return out ? 0 : -1;
}
int StoreSize(const char* name)
{
    struct stat st {};
    // -1 means there is no such file, while an existing empty file gives 0.
    return stat(StorePath(name).c_str(), &st) == 0 ? static_cast<int>(st.st_size) : -1;
}

// One side of the exchange; the callbacks find it by the session id of its identity.
struct Peer {
    std::string id;
    std::string pin;
    hc_handle handle = nullptr;
    std::deque<std::string> outbox;
    std::vector<int> results;
    std::vector<unsigned char> key;
    // Its address goes to get_instance. g_peers has static storage and SetUp assigns into it in
    // place, so that address stays the same between tests.
    session_identity identity{};
};
// Indexed by session id, 0 or 1. The callbacks are plain functions without a context argument, so
// this array is how they hand messages, keys and results to the tests.
Peer g_peers[2];

Peer& Of(const session_identity* identity)
{
    return g_peers[identity->session_id];
}

void OnTransmit(const session_identity* identity, const void* data, uint32_t length)
{
    // Queued rather than delivered at once, so one handle is not entered from inside a call on the
    // other. The length bounds the copy, so the data needs no terminator.
    Of(identity).outbox.emplace_back(static_cast<const char*>(data), length);
}
// Supplies what the exchange needs from the local side: the PIN, both ids and the key length. The
// ids are mirrored for each side: session 0 gets "pc-0001" as self and "phone-0002" as peer,
// session 1 the reverse.
void OnParams(const session_identity* identity, int32_t, mq_pin* pin, operation_parameter* para)
{
    Peer& self = Of(identity);
    Peer& other = g_peers[1 - identity->session_id];
    // The length alone marks the end of the PIN, as no terminator is copied. An empty PIN is
    // passed on as length 0, which the last row of kPinCases relies on.
    pin->length = static_cast<uint32_t>(self.pin.size());
    memcpy(pin->pin, self.pin.data(), self.pin.size());
    para->self_auth_id_len = static_cast<uint32_t>(self.id.size());
    memcpy(para->self_auth_id, self.id.data(), self.id.size());
    para->peer_auth_id_len = static_cast<uint32_t>(other.id.size());
    memcpy(para->peer_auth_id, other.id.data(), other.id.size());
    para->key_length = 16;
}
void OnKey(const session_identity* identity, const mq_session_key* key)
{
    Of(identity).key.assign(key->session_key, key->session_key + key->length);
}
void OnResult(const session_identity* identity, int32_t result)
{
    // Appended, not overwritten, so that a second report for the same exchange shows up in the
    // tests' size and equality checks.
    Of(identity).results.push_back(result);
}
int32_t OnConfirm(const session_identity*, int32_t)
{
    return 0;
}
const device_auth_callback kCallbacks = {OnTransmit, OnParams, OnKey, OnResult, OnConfirm};

class DeviceAuthTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        g_dir = std::make_unique<NevraTest::TempDir>();
        // Static, so the registered address remains valid after this function returns.
        static const vkey_file_callbacks files = {ReadStore, WriteStore, StoreSize};
        vkey_register_file_callbacks(&files);
    }
    static void TearDownTestSuite() { g_dir.reset(); }

    // Gives both peers clean queues, results, keys and PINs along with new handles. The store
    // files are left as they are, so trust from an earlier exchange can still be present.
    void SetUp() override
    {
        for (uint32_t i = 0; i < 2; ++i) {
            g_peers[i] = Peer();
            g_peers[i].id = i == 0 ? "pc-0001" : "phone-0002";
            g_peers[i].identity.session_id = i;
            g_peers[i].handle = get_instance(&g_peers[i].identity, static_cast<int32_t>(i + 1), &kCallbacks);
            ASSERT_NE(g_peers[i].handle, nullptr);
        }
    }
    void TearDown() override
    {
        for (auto& p : g_peers) {
            destroy(&p.handle);
            EXPECT_EQ(p.handle, nullptr);
        }
    }
    // Carries messages both ways until nobody has anything left to say.
    static void Pump()
    {
        // The limit stops two peers that keep answering each other. Normally a round that moves
        // nothing ends the loop well before that.
        for (int rounds = 0; rounds < 20; ++rounds) {
            bool moved = false;
            for (int i = 0; i < 2; ++i) {
                while (!g_peers[i].outbox.empty()) {
                    // Copied before the pop, which destroys the queued string.
                    std::string text = g_peers[i].outbox.front();
                    g_peers[i].outbox.pop_front();
                    cJSON* json = cJSON_Parse(text.c_str());
                    ASSERT_NE(json, nullptr) << text;
                    // Zero is expected even in exchanges that fail: a wrong PIN or a forgotten
                    // peer is reported through OnResult, not through this return value.
                    EXPECT_EQ(receive_data_with_json_object(g_peers[1 - i].handle, json), 0) << text;
                    cJSON_Delete(json);
                    moved = true;
                }
            }
            if (!moved) {
                return;
            }
        }
    }
    // Seen from peer 0, so it suits calls on that handle. A start from peer 1 needs the two ids
    // swapped.
    static operation_parameter Params()
    {
        operation_parameter p{};
        p.self_auth_id_len = static_cast<uint32_t>(g_peers[0].id.size());
        memcpy(p.self_auth_id, g_peers[0].id.data(), g_peers[0].id.size());
        p.peer_auth_id_len = static_cast<uint32_t>(g_peers[1].id.size());
        memcpy(p.peer_auth_id, g_peers[1].id.data(), g_peers[1].id.size());
        p.key_length = 16;
        return p;
    }
    // Names the other side: to ask whether peer 0 trusts the phone, pass the phone's id with peer
    // 0's handle.
    static auth_info Record(const std::string& id)
    {
        auth_info a{};
        a.length = static_cast<uint32_t>(id.size());
        memcpy(a.auth_id, id.data(), id.size());
        return a;
    }
};

struct PinCase {
    const char* initiatorPin;
    const char* responderPin;
    int result;  // on both sides
};
// A differing PIN and an absent one end differently: "123457" against "123456" gives the
// wrong-secret code, while an empty responder PIN gives the general failure. Both sides must
// report the same code.
const PinCase kPinCases[] = {
    {"123456", "123456", VEL_RESULT_SUCCESS},
    {"123456", "123457", VEL_RESULT_WRONG_SECRET},
    {"000000", "999999", VEL_RESULT_WRONG_SECRET},
    {"123456", "", VEL_RESULT_FAILED},
};

TEST_F(DeviceAuthTest, PinExchange)
{
    for (const auto& c : kPinCases) {
        TearDown();  // fresh handles for each case
        SetUp();
        g_peers[0].pin = c.initiatorPin;
        g_peers[1].pin = c.responderPin;
        operation_parameter params = Params();
        ASSERT_EQ(start_pake(g_peers[0].handle, &params), 0);
        Pump();
        for (auto& p : g_peers) {
            // Fatal, because the next line indexes the first result.
            ASSERT_EQ(p.results.size(), 1u) << c.responderPin;
            EXPECT_EQ(p.results[0], c.result) << c.responderPin;
        }
        if (c.result == VEL_RESULT_SUCCESS) {
            ASSERT_EQ(g_peers[0].key.size(), 16u);
            EXPECT_EQ(g_peers[0].key, g_peers[1].key);
            // Equality alone would also hold if both sides handed out a buffer that was not filled
            // in.
            EXPECT_NE(g_peers[0].key, std::vector<unsigned char>(16, 0));
        } else {
            EXPECT_TRUE(g_peers[0].key.empty());
            EXPECT_TRUE(g_peers[1].key.empty());
        }
    }
}

// After a PIN pairing both sides trust each other and pair again by key, with fresh keys and
// without any PIN; forgetting the peer on one side makes the key exchange fail.
TEST_F(DeviceAuthTest, TrustedPeerPairsByKey)
{
    g_peers[0].pin = g_peers[1].pin = "424242";
    operation_parameter params = Params();
    ASSERT_EQ(start_pake(g_peers[0].handle, &params), 0);
    Pump();
    // Kept aside because the next exchange overwrites the peer's key.
    std::vector<unsigned char> first = g_peers[0].key;
    auth_info phone = Record(g_peers[1].id);
    auth_info pc = Record(g_peers[0].id);
    EXPECT_NE(is_trust_peer(g_peers[0].handle, &phone), 0);
    EXPECT_NE(is_trust_peer(g_peers[1].handle, &pc), 0);

    // With the PINs gone, success below has to come from the stored keys.
    g_peers[0].pin = g_peers[1].pin = "";
    g_peers[0].results.clear();
    g_peers[1].results.clear();
    ASSERT_EQ(authenticate_peer(g_peers[0].handle, &params), 0);
    Pump();
    EXPECT_EQ(g_peers[0].results, std::vector<int>{VEL_RESULT_SUCCESS});
    EXPECT_EQ(g_peers[1].results, std::vector<int>{VEL_RESULT_SUCCESS});
    EXPECT_EQ(g_peers[0].key, g_peers[1].key);
    // The old keys were not cleared, so this also fails if the second exchange delivered no key at
    // all.
    EXPECT_NE(g_peers[0].key, first);

    // Forgotten on the phone's side alone. Peer 0 still holds its record, so its start below
    // succeeds and the failure arrives later, as a result on both sides.
    EXPECT_EQ(delete_local_auth_info(g_peers[1].handle, &pc), 0);
    EXPECT_EQ(is_trust_peer(g_peers[1].handle, &pc), 0);
    g_peers[0].results.clear();
    g_peers[1].results.clear();
    ASSERT_EQ(authenticate_peer(g_peers[0].handle, &params), 0);
    Pump();
    EXPECT_EQ(g_peers[0].results, std::vector<int>{VEL_RESULT_FAILED});
    EXPECT_EQ(g_peers[1].results, std::vector<int>{VEL_RESULT_FAILED});
    // The record is already gone, so a second delete reports an error. Peer 0's own record has
    // survived the failed exchange, as the next delete shows.
    EXPECT_NE(delete_local_auth_info(g_peers[1].handle, &pc), 0);
    EXPECT_EQ(delete_local_auth_info(g_peers[0].handle, &phone), 0);
    EXPECT_NE(authenticate_peer(g_peers[0].handle, &params), 0);  // no key to start with
}

// The side that started an exchange keeps the kind it chose: a peer that answers with a start
// of its own (a key-based one, to skip the PIN) is refused, not answered.
TEST_F(DeviceAuthTest, StartedSideDoesNotAnswerThePeersOwnStart)
{
    // The first pairing gives peer 1 a stored key; without it, its own key-based start further
    // down would be refused locally.
    g_peers[0].pin = g_peers[1].pin = "135790";
    operation_parameter params = Params();
    ASSERT_EQ(start_pake(g_peers[0].handle, &params), 0);
    Pump();
    ASSERT_EQ(g_peers[0].results, std::vector<int>{VEL_RESULT_SUCCESS});  // both sides now trust

    for (auto& p : g_peers) {
        p.results.clear();
        p.key.clear();
    }
    ASSERT_EQ(start_pake(g_peers[0].handle, &params), 0);
    // Peer 0 now has an exchange under way that peer 1 knows nothing about.
    g_peers[0].outbox.clear();  // the PIN start never reaches the peer
    // Params() with the two ids swapped, since peer 1 is the one starting here.
    operation_parameter reverse{};
    reverse.self_auth_id_len = static_cast<uint32_t>(g_peers[1].id.size());
    memcpy(reverse.self_auth_id, g_peers[1].id.data(), g_peers[1].id.size());
    reverse.peer_auth_id_len = static_cast<uint32_t>(g_peers[0].id.size());
    memcpy(reverse.peer_auth_id, g_peers[0].id.data(), g_peers[0].id.size());
    reverse.key_length = 16;
    ASSERT_EQ(authenticate_peer(g_peers[1].handle, &reverse), 0);
    ASSERT_EQ(g_peers[1].outbox.size(), 1u);
    cJSON* start = cJSON_Parse(g_peers[1].outbox.front().c_str());
    ASSERT_NE(start, nullptr);
    EXPECT_NE(receive_data_with_json_object(g_peers[0].handle, start), 0);
    cJSON_Delete(start);
    EXPECT_TRUE(g_peers[0].outbox.empty());
    EXPECT_TRUE(g_peers[0].key.empty());
    // The refusal shows in the return value alone: no reply, no key and no result for the exchange
    // that peer 0 began.
    EXPECT_TRUE(g_peers[0].results.empty());
}

// A tampered share or confirmation is refused, never turned into a key.
TEST_F(DeviceAuthTest, TamperedMessagesGiveNoKey)
{
    const std::vector<std::pair<const char*, const char*>> edits = {
        {"pA", "initiator's share"}, {"pB", "responder's share"}, {"cB", "responder's confirmation"},
        {"cA", "initiator's confirmation"}};
    for (const auto& e : edits) {
        TearDown();  // fresh handles for each case
        SetUp();
        g_peers[0].pin = g_peers[1].pin = "111111";
        operation_parameter params = Params();
        ASSERT_EQ(start_pake(g_peers[0].handle, &params), 0);
        bool edited = false;
        // Pump cannot be used here, as it expects each message to be accepted and offers no place
        // to edit one.
        for (int rounds = 0; rounds < 10; ++rounds) {
            for (int i = 0; i < 2; ++i) {
                while (!g_peers[i].outbox.empty()) {
                    std::string text = g_peers[i].outbox.front();
                    g_peers[i].outbox.pop_front();
                    cJSON* json = cJSON_Parse(text.c_str());
                    cJSON* field = cJSON_GetObjectItemCaseSensitive(json, e.first);
                    // A message without the field yields null from the lookup, which this check
                    // rejects, so it passes through unedited.
                    if (cJSON_IsString(field)) {
                        std::string v = field->valuestring;
                        // The last character changes whatever it was, and the length stays the
                        // same: "a3f0" becomes "a3f1", "a3f7" becomes "a3f0".
                        v[v.size() - 1] = v[v.size() - 1] == '0' ? '1' : '0';
                        cJSON_SetValuestring(field, v.c_str());
                        edited = true;
                    }
                    (void)receive_data_with_json_object(g_peers[1 - i].handle, json);
                    cJSON_Delete(json);
                }
            }
        }
        // Without this, a renamed field would let the case run with nothing tampered.
        EXPECT_TRUE(edited) << e.first;
        // For the initiator's confirmation this means the initiator may not hand out its key
        // merely on sending that message; it has to wait until the responder has accepted it.
        EXPECT_TRUE(g_peers[0].key.empty()) << e.first;
        EXPECT_TRUE(g_peers[1].key.empty()) << e.first;
        EXPECT_EQ(g_peers[0].results.size() + g_peers[1].results.size(), 2u) << e.first;
    }
}

// The simulated phone starts the exchange, as on the discovery session; this layer answers.
class PhoneInitiator {
public:
    explicit PhoneInitiator(const std::vector<std::string>& args)
    {
        NevraTest::Launch launch;
        // The options given by the caller follow the "initiate" argument. The script path comes
        // from the source directory set at build time.
        launch.argv = {"/usr/bin/python3", std::string(NEVRA_SOURCE_DIR) + "/tests/phone/pake.py", "initiate"};
        launch.argv.insert(launch.argv.end(), args.begin(), args.end());
        mChild.Start(launch);
    }
    // "" once the phone has ended.
    std::string ReadLine()
    {
        std::string line;
        return mChild.ReadLine(line) ? line : "";
    }
    void WriteLine(const std::string& line) { mChild.WriteLine(line); }

private:
    NevraTest::Child mChild;
};

// Relays between the phone and the PC's handle until the phone reports its outcome.
cJSON* RunAgainstPhone(PhoneInitiator& phone, Peer& pc)
{
    // The phone speaks first, so each round reads one line from it and then sends back whatever
    // the PC queued.
    for (int rounds = 0; rounds < 10; ++rounds) {
        std::string line = phone.ReadLine();
        cJSON* json = cJSON_Parse(line.c_str());
        // An ended phone gives an empty line, which does not parse, so the caller sees null
        // instead of an outcome.
        if (json == nullptr) {
            return nullptr;
        }
        if (cJSON_GetObjectItemCaseSensitive(json, "outcome") != nullptr) {
            // Ownership passes to the caller, who must delete it.
            return json;
        }
        EXPECT_EQ(receive_data_with_json_object(pc.handle, json), 0) << line;
        cJSON_Delete(json);
        // All replies go out before the next read, since the phone may be waiting for them before
        // it writes again.
        while (!pc.outbox.empty()) {
            phone.WriteLine(pc.outbox.front());
            pc.outbox.pop_front();
        }
    }
    return nullptr;
}

// Returns a copy, so the text outlives the JSON it came from. A missing or non-string item gives
// an empty string.
std::string Text(const cJSON* json, const char* key)
{
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(json, key);
    return cJSON_IsString(item) ? item->valuestring : "";
}

std::string Hex(const std::vector<unsigned char>& bytes)
{
    return NevraTest::ToHex(bytes.data(), bytes.size());
}

TEST_F(DeviceAuthTest, PhoneStartsAndThisSideAnswers)
{
    Peer& pc = g_peers[0];
    // Just the id of this peer is used; its handle takes no part. The script must be given the
    // same id, because OnParams names it to the PC as the peer.
    const Peer& phoneSide = g_peers[1];
    pc.pin = "246810";
    std::vector<std::string> ids = {"--self-id", phoneSide.id, "--peer-id", pc.id};

    std::vector<std::string> wrongArgs = ids;
    wrongArgs.insert(wrongArgs.end(), {"--pin", "246811"});
    PhoneInitiator wrong(wrongArgs);
    cJSON* refused = RunAgainstPhone(wrong, pc);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(Text(refused, "outcome"), "failed");
    cJSON_Delete(refused);
    // The same handle serves all three exchanges in this test, so a refusal must leave it able to
    // answer the next start.
    EXPECT_EQ(pc.results, std::vector<int>{VEL_RESULT_WRONG_SECRET});
    EXPECT_TRUE(pc.key.empty());

    std::vector<std::string> rightArgs = ids;
    rightArgs.insert(rightArgs.end(), {"--pin", "246810"});
    PhoneInitiator right(rightArgs);
    cJSON* paired = RunAgainstPhone(right, pc);
    ASSERT_NE(paired, nullptr);
    EXPECT_EQ(Text(paired, "outcome"), "paired");
    EXPECT_EQ(Text(paired, "key"), Hex(pc.key));
    // The trust key the phone printed is handed to a new process below, which stands for the same
    // phone coming back later.
    std::string trust = Text(paired, "trust");
    cJSON_Delete(paired);
    auth_info phoneRecord = Record(phoneSide.id);
    EXPECT_NE(is_trust_peer(pc.handle, &phoneRecord), 0);

    std::vector<std::string> keyArgs = ids;
    keyArgs.insert(keyArgs.end(), {"--trust-key", trust});
    PhoneInitiator byKey(keyArgs);
    cJSON* again = RunAgainstPhone(byKey, pc);
    ASSERT_NE(again, nullptr);
    // The PC's PIN is still set, so the mode is what tells a key-based exchange from another PIN
    // one.
    EXPECT_EQ(Text(again, "mode"), "key");
    EXPECT_EQ(Text(again, "key"), Hex(pc.key));
    cJSON_Delete(again);
    // Succeeds because the pairing stored a record, and removes it from the store the suite
    // shares.
    EXPECT_EQ(delete_local_auth_info(pc.handle, &phoneRecord), 0);
}

}  // namespace
