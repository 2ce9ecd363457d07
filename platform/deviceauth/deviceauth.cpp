// Device authentication: SPAKE2 (P-256, SHA-256, HKDF, HMAC) with key confirmation.
// A PIN exchange and a key-based exchange of a trusted peer run the same protocol; only the
// shared secret differs (the PIN, or the long-term key kept in the keystore after a PIN pairing).
// Messages (JSON objects): 1 {"pakeStep":1,"mode":"pin"|"key","pA":hex} initiator -> responder;
// 2 {"pakeStep":2,"pB":hex,"cB":hex}; 3 {"pakeStep":3,"cA":hex}; 4 {"pakeStep":4} responder done;
// 9 {"pakeStep":9,"result":n} the sender refused the exchange.
#include "veldeviceauth.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <cjson/cJSON.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "velkeystore.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Fixed points of unknown discrete logarithm for P-256 (the SPAKE2 M and N of the CFRG document).
constexpr const char* M_HEX = "02886e2f97ace46e55ba9dd7242579f2993b64e16ef3dcab95afd497333d8fa12f";
// M blinds the initiator's pA and N the responder's pB. Each side takes off the other's blind, so
// both must agree on who uses which; swapping them on one side gives different K values and the
// confirmation fails.
constexpr const char* N_HEX = "03d8bbd6c639c62937b04d997f38c3770719c629d7014d49a24b4f98baa1292b49";
// Uncompressed P-256 point: one format byte, then x and y of 32 bytes each, 1 + 32 + 32 = 65.
constexpr size_t POINT_LEN = 65;
// Scalars are stored padded to this width, so a value with leading zero bytes still takes 32 bytes
// and both sides hash the same transcript.
constexpr size_t SCALAR_LEN = 32;
constexpr size_t SESSION_KEY_LEN = 16;
constexpr int32_t STEP_START = 1;
constexpr int32_t STEP_RESPONSE = 2;
constexpr int32_t STEP_CONFIRM = 3;
constexpr int32_t STEP_DONE = 4;
constexpr int32_t STEP_REFUSED = 9;

log_func_group g_log{};
std::mutex g_logMutex;

// The function pointer is copied under the lock but called after the lock is released, so a log
// function may itself call registe_log without a deadlock. A null pointer drops the message.
#define DA_LOG(field, ...)                                                      \
    do {                                                                        \
        vel_log_func f_ = nullptr;                                              \
        {                                                                       \
            std::lock_guard<std::mutex> l_(g_logMutex);                         \
            f_ = g_log.field;                                                   \
        }                                                                       \
        if (f_ != nullptr) {                                                    \
            f_("VelDeviceAuth", __func__, __VA_ARGS__);                         \
        }                                                                       \
    } while (0)

// WAIT_RESPONSE and WAIT_DONE belong to the initiator, WAIT_CONFIRM to the responder.
// receive_data_with_json_object checks the state before it passes on steps 2, 3 and 4, so the
// handlers rely on the fields that the earlier step filled in.
enum class State { IDLE, WAIT_RESPONSE, WAIT_CONFIRM, WAIT_DONE };

// One exchange at a time for one host session. Identity, callbacks, ids, keyMode and initiator
// outlive Reset, which is why Finish can still report a result after the secrets are gone.
struct Handle {
    session_identity identity{};
    int32_t type = 0;
    device_auth_callback cb{};
    State state = State::IDLE;
    bool keyMode = false;
    // Set once the host has started an exchange on this handle: the host chose PIN or key, and
    // the peer must not switch to an exchange of its own choosing by starting one itself.
    bool initiator = false;
    std::string selfId;
    std::string peerId;
    Bytes secret;  // PIN text or long-term key
    Bytes priv;    // x or y
    Bytes pA;
    // 32 bytes of SHA-256 over the transcript: bytes 0 to 15 are the session key, bytes 16 to 31
    // feed the confirmation keys.
    Bytes hash;    // Ke || Ka
    Bytes cA;      // expected (responder) or own (initiator)
    Bytes cB;

    // Overwrites the secret buffers before clearing them, since clear() alone leaves the bytes in
    // memory. It is safe to repeat on an already empty handle, and it leaves the initiator flag
    // set, so a finished initiator handle still rejects a peer's start message.
    void Reset()
    {
        for (Bytes* b : {&secret, &priv, &pA, &hash, &cA, &cB}) {
            if (!b->empty()) {
                OPENSSL_cleanse(b->data(), b->size());
            }
            b->clear();
        }
        state = State::IDLE;
    }
    ~Handle() { Reset(); }
};

// BIGNUMs and points can hold w, the private scalar or K, so their deleters overwrite the memory
// before freeing it. All three deleters run on early returns too.
struct BnDel { void operator()(BIGNUM* b) const { BN_clear_free(b); } };
struct PtDel { void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); } };
struct CtxDel { void operator()(BN_CTX* c) const { BN_CTX_free(c); } };
using BnPtr = std::unique_ptr<BIGNUM, BnDel>;
using PtPtr = std::unique_ptr<EC_POINT, PtDel>;

// Created on first use and kept for the life of the process; the static initialisation is
// thread-safe. A failed creation leaves null for good, which get_instance checks so that the code
// behind a handle can use the group without testing it.
const EC_GROUP* Group()
{
    static EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    return group;
}

std::string Hex(const Bytes& b)
{
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s.push_back(digits[c >> 4]);
        s.push_back(digits[c & 15]);
    }
    return s;
}

// Accepts both letter cases and rejects odd lengths and other characters: "aF" gives 10 * 16 + 15
// = 175. An empty string succeeds with empty output, so callers must check the length; on failure
// out may hold the bytes decoded so far.
bool Unhex(const char* text, Bytes& out)
{
    out.clear();
    if (text == nullptr) {
        return false;
    }
    size_t n = std::strlen(text);
    if (n % 2 != 0) {
        return false;
    }
    auto val = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < n; i += 2) {
        int hi = val(text[i]);
        int lo = val(text[i + 1]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        out.push_back(static_cast<unsigned char>(hi * 16 + lo));
    }
    return true;
}

// Meant for the M and N constants, which are 33-byte compressed points: the 02 or 03 prefix picks
// which of the two y values belongs to x. Points from the peer go through PointFromBytes, which is
// stricter.
PtPtr PointFromHex(const char* hex, BN_CTX* ctx)
{
    Bytes raw;
    PtPtr p(EC_POINT_new(Group()));
    if (!p || !Unhex(hex, raw) || EC_POINT_oct2point(Group(), p.get(), raw.data(), raw.size(), ctx) != 1) {
        return nullptr;
    }
    return p;
}

// Checks a point received from the peer before any secret scalar touches it. A wrong length (a
// 33-byte compressed point, for example), the point at infinity or a point off the curve yields
// null, which the callers turn into a failed exchange.
PtPtr PointFromBytes(const Bytes& raw, BN_CTX* ctx)
{
    PtPtr p(EC_POINT_new(Group()));
    if (!p || raw.size() != POINT_LEN ||
        EC_POINT_oct2point(Group(), p.get(), raw.data(), raw.size(), ctx) != 1 ||
        EC_POINT_is_at_infinity(Group(), p.get()) == 1 || EC_POINT_is_on_curve(Group(), p.get(), ctx) != 1) {
        return nullptr;
    }
    return p;
}

bool PointBytes(const EC_POINT* p, BN_CTX* ctx, Bytes& out)
{
    out.assign(POINT_LEN, 0);
    return EC_POINT_point2oct(Group(), p, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), ctx) == POINT_LEN;
}

// w: the shared secret hashed to a scalar; the label keeps PIN and key secrets apart.
BnPtr SecretScalar(const Handle& h)
{
    const char* label = h.keyMode ? "SPAKE2 P-256 key" : "SPAKE2 P-256 pin";
    Bytes input(label, label + std::strlen(label));
    input.insert(input.end(), h.secret.begin(), h.secret.end());
    unsigned char digest[SHA256_DIGEST_LENGTH];
    bool ok = EVP_Digest(input.data(), input.size(), digest, nullptr, EVP_sha256(), nullptr) == 1;
    OPENSSL_cleanse(input.data(), input.size());
    BnPtr w(ok ? BN_bin2bn(digest, sizeof(digest), nullptr) : nullptr);
    OPENSSL_cleanse(digest, sizeof(digest));
    std::unique_ptr<BN_CTX, CtxDel> ctx(BN_CTX_new());
    // Reduces the 256-bit digest into 0 to order - 1. Both sides must hash the same label and
    // secret bytes to reach the same w.
    if (!w || !ctx || BN_nnmod(w.get(), w.get(), EC_GROUP_get0_order(Group()), ctx.get()) != 1) {
        return nullptr;
    }
    return w;
}

// Prefixes the data with its length as 8 little-endian bytes, so 65 becomes 41 00 00 00 00 00 00
// 00. Without the lengths, the ids "ab" and "c" would hash the same as "a" and "bc".
void AppendLen(Bytes& tt, const unsigned char* data, size_t len)
{
    uint64_t n = len;
    for (int i = 0; i < 8; ++i) {
        tt.push_back(static_cast<unsigned char>(n >> (8 * i)));
    }
    tt.insert(tt.end(), data, data + len);
}

// The info string separates keys drawn from related input: "ConfirmationKeys" and "TrustKey" must
// stay different, and both peers must use the same text. The context is freed on success and
// failure alike, as EVP_PKEY_CTX_free accepts null.
bool Hkdf(const Bytes& ikm, const char* info, unsigned char* out, size_t outLen)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    size_t len = outLen;
    bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) == 1 &&
              EVP_PKEY_CTX_set1_hkdf_key(ctx, ikm.data(), static_cast<int>(ikm.size())) == 1 &&
              EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(info),
                                          static_cast<int>(std::strlen(info))) == 1 &&
              EVP_PKEY_derive(ctx, out, &len) == 1 && len == outLen;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

// From K and the public values: Ke || Ka, and both confirmation MACs over the transcript.
bool DeriveKeys(Handle& h, const std::string& idA, const std::string& idB, const Bytes& pA, const Bytes& pB,
                const EC_POINT* k, const BIGNUM* w, BN_CTX* ctx)
{
    Bytes kBytes;
    Bytes wBytes(SCALAR_LEN);
    if (!PointBytes(k, ctx, kBytes) || BN_bn2binpad(w, wBytes.data(), SCALAR_LEN) != SCALAR_LEN) {
        return false;
    }
    // The order is part of the protocol: initiator id, responder id, pA, pB, K, w. OnStart
    // therefore passes peerId first and OnResponse selfId first. If the two hosts name a device
    // differently, the hashes differ and confirmation fails even with the right PIN.
    Bytes tt;
    AppendLen(tt, reinterpret_cast<const unsigned char*>(idA.data()), idA.size());
    AppendLen(tt, reinterpret_cast<const unsigned char*>(idB.data()), idB.size());
    AppendLen(tt, pA.data(), pA.size());
    AppendLen(tt, pB.data(), pB.size());
    AppendLen(tt, kBytes.data(), kBytes.size());
    AppendLen(tt, wBytes.data(), wBytes.size());
    h.hash.assign(SHA256_DIGEST_LENGTH, 0);
    if (EVP_Digest(tt.data(), tt.size(), h.hash.data(), nullptr, EVP_sha256(), nullptr) != 1) {
        OPENSSL_cleanse(tt.data(), tt.size());
        return false;
    }
    // Only the second half of the hash goes into the confirmation keys, so the MACs sent over the
    // wire are not computed from the session key half.
    Bytes ka(h.hash.begin() + SESSION_KEY_LEN, h.hash.end());
    unsigned char kc[64];
    bool ok = Hkdf(ka, "ConfirmationKeys", kc, sizeof(kc));
    unsigned int macLen = 0;
    h.cA.assign(SHA256_DIGEST_LENGTH, 0);
    h.cB.assign(SHA256_DIGEST_LENGTH, 0);
    // The first 32 bytes of kc key the initiator's MAC, the last 32 the responder's. With separate
    // keys, a side cannot pass the check by sending back the MAC it has just received.
    ok = ok && HMAC(EVP_sha256(), kc, 32, tt.data(), tt.size(), h.cA.data(), &macLen) != nullptr;
    ok = ok && HMAC(EVP_sha256(), kc + 32, 32, tt.data(), tt.size(), h.cB.data(), &macLen) != nullptr;
    OPENSSL_cleanse(kc, sizeof(kc));
    OPENSSL_cleanse(ka.data(), ka.size());
    OPENSSL_cleanse(kBytes.data(), kBytes.size());
    OPENSSL_cleanse(wBytes.data(), wBytes.size());
    OPENSSL_cleanse(tt.data(), tt.size());
    return ok;
}

// priv random; pub = priv*G + w*blind.
bool MakeShare(Handle& h, const BIGNUM* w, const char* blindHex, Bytes& pub, BN_CTX* ctx)
{
    BnPtr x(BN_new());
    PtPtr blind = PointFromHex(blindHex, ctx);
    PtPtr p(EC_POINT_new(Group()));
    if (!x || !blind || !p || BN_priv_rand_range(x.get(), EC_GROUP_get0_order(Group())) != 1 || BN_is_zero(x.get()) ||
        EC_POINT_mul(Group(), p.get(), x.get(), blind.get(), w, ctx) != 1 || !PointBytes(p.get(), ctx, pub)) {
        return false;
    }
    h.priv.assign(SCALAR_LEN, 0);
    return BN_bn2binpad(x.get(), h.priv.data(), SCALAR_LEN) == SCALAR_LEN;
}

// K = priv * (peer - w*blind)
PtPtr SharedPoint(const Handle& h, const Bytes& peerPub, const BIGNUM* w, const char* blindHex, BN_CTX* ctx)
{
    PtPtr peer = PointFromBytes(peerPub, ctx);
    PtPtr blind = PointFromHex(blindHex, ctx);
    PtPtr t(EC_POINT_new(Group()));
    PtPtr k(EC_POINT_new(Group()));
    BnPtr x(BN_bin2bn(h.priv.data(), static_cast<int>(h.priv.size()), nullptr));
    // With a null second scalar argument EC_POINT_mul leaves out the generator term, so t is just
    // w*blind; it is then negated and added to the peer's point. A K at infinity is refused
    // because it would not depend on the private scalar.
    if (!peer || !blind || !t || !k || !x || EC_POINT_mul(Group(), t.get(), nullptr, blind.get(), w, ctx) != 1 ||
        EC_POINT_invert(Group(), t.get(), ctx) != 1 || EC_POINT_add(Group(), t.get(), peer.get(), t.get(), ctx) != 1 ||
        EC_POINT_mul(Group(), k.get(), nullptr, t.get(), x.get(), ctx) != 1 ||
        EC_POINT_is_at_infinity(Group(), k.get()) == 1) {
        return nullptr;
    }
    return k;
}

// Takes ownership of msg and frees it on every path. The text is freed as soon as on_transmit
// returns, so the host must copy or send it within the callback.
void Send(Handle& h, cJSON* msg)
{
    char* text = cJSON_PrintUnformatted(msg);
    cJSON_Delete(msg);
    if (text == nullptr) {
        return;
    }
    if (h.cb.on_transmit != nullptr) {
        h.cb.on_transmit(&h.identity, text, static_cast<uint32_t>(std::strlen(text)));
    }
    cJSON_free(text);
}

void SendRefused(Handle& h, int32_t result)
{
    cJSON* msg = cJSON_CreateObject();
    cJSON_AddNumberToObject(msg, "pakeStep", STEP_REFUSED);
    cJSON_AddNumberToObject(msg, "result", result);
    Send(h, msg);
}

// The single end of an exchange, for success and failure. Everything that needs h.hash comes
// before Reset, which wipes it. The host receives the session key before the result, so the key is
// in place when success is reported.
void Finish(Handle& h, int32_t result)
{
    if (result == VEL_RESULT_SUCCESS) {
        if (!h.keyMode) {
            // The PIN pairing leaves a long-term key for the next, key-based pairing.
            unsigned char ltk[VKEY_PEER_KEY_LEN];
            // Derived from the whole transcript hash, so both peers arrive at the same key without
            // sending it. The result of storing it is ignored: this session still succeeds, but a
            // later key-based exchange needs the entry.
            if (Hkdf(h.hash, "TrustKey", ltk, sizeof(ltk))) {
                (void)vkey_put_peer_key(h.peerId.c_str(), ltk, sizeof(ltk));
            }
            OPENSSL_cleanse(ltk, sizeof(ltk));
        }
        mq_session_key key{};
        key.length = SESSION_KEY_LEN;
        // Copies the first 16 bytes of the hash; the rest of the 32-byte field stays zero and
        // length says 16.
        std::memcpy(key.session_key, h.hash.data(), SESSION_KEY_LEN);
        if (h.cb.set_session_key != nullptr) {
            h.cb.set_session_key(&h.identity, &key);
        }
        OPENSSL_cleanse(&key, sizeof(key));
    }
    h.Reset();
    DA_LOG(log_info, "exchange finished, result %d", result);
    if (h.cb.set_service_result != nullptr) {
        h.cb.set_service_result(&h.identity, result);
    }
}

// Ends this side's exchange and tells the peer why, so it does not wait for a next step.
void FailExchange(Handle& h, int32_t result)
{
    Finish(h, result);
    SendRefused(h, result);
}

// Ids need not be null-terminated: the length is clipped to 64 and the text ends at the first null
// byte. A length of 100 reads at most 64 bytes, and "pc" followed by two null bytes with length 4
// gives "pc".
std::string IdText(const uint8_t* id, uint32_t len)
{
    size_t n = len > VEL_AUTH_ID_MAX ? VEL_AUTH_ID_MAX : len;
    return std::string(reinterpret_cast<const char*>(id), strnlen(reinterpret_cast<const char*>(id), n));
}

// Needs peerId to be set. The old secret is overwritten first because assign may move to a larger
// buffer and free the previous one with the PIN still in it. On failure the secret is left empty.
bool LoadKey(Handle& h)
{
    if (!h.secret.empty()) {
        OPENSSL_cleanse(h.secret.data(), h.secret.size());  // the PIN read for the ids
    }
    h.secret.assign(VKEY_PEER_KEY_LEN, 0);
    if (vkey_get_peer_key(h.peerId.c_str(), h.secret.data(), VKEY_PEER_KEY_LEN) != 0) {
        h.secret.clear();
        return false;
    }
    return true;
}

// Asks the host for the PIN and the ids in one call. Ids already taken from the caller's
// parameters are kept; OnStart clears them beforehand so that the host's answer is used. Returns
// true only when a PIN was given, so a key-based exchange ignores the return value.
bool LoadPin(Handle& h, int32_t op)
{
    mq_pin pin{};
    operation_parameter para{};
    if (h.cb.get_protocol_params == nullptr) {
        return false;
    }
    h.cb.get_protocol_params(&h.identity, op, &pin, &para);
    if (h.selfId.empty()) {
        h.selfId = IdText(para.self_auth_id, para.self_auth_id_len);
        h.peerId = IdText(para.peer_auth_id, para.peer_auth_id_len);
    }
    size_t n = pin.length > VEL_PIN_MAX ? VEL_PIN_MAX : pin.length;
    h.secret.assign(pin.pin, pin.pin + strnlen(reinterpret_cast<const char*>(pin.pin), n));
    OPENSSL_cleanse(&pin, sizeof(pin));
    return !h.secret.empty();
}

// Drops any exchange in progress, builds pA and sends step 1. Errors before the send are reported
// by -1 alone, without a call to set_service_result; later outcomes arrive through the callbacks.
int32_t Initiate(hc_handle handle, const operation_parameter* params, bool keyMode)
{
    Handle* h = static_cast<Handle*>(handle);
    if (h == nullptr || params == nullptr) {
        return -1;
    }
    h->Reset();
    h->initiator = true;
    h->keyMode = keyMode;
    h->selfId = IdText(params->self_auth_id, params->self_auth_id_len);
    h->peerId = IdText(params->peer_auth_id, params->peer_auth_id_len);
    if (h->selfId.empty() || h->peerId.empty()) {
        return -1;
    }
    bool haveSecret = keyMode ? LoadKey(*h) : LoadPin(*h, VEL_OP_BIND);
    if (!haveSecret) {
        DA_LOG(log_error, "no %s for the exchange", keyMode ? "trust key" : "PIN");
        h->Reset();
        return -1;
    }
    std::unique_ptr<BN_CTX, CtxDel> ctx(BN_CTX_new());
    BnPtr w = SecretScalar(*h);
    if (!ctx || !w || !MakeShare(*h, w.get(), M_HEX, h->pA, ctx.get())) {
        h->Reset();
        return -1;
    }
    cJSON* msg = cJSON_CreateObject();
    cJSON_AddNumberToObject(msg, "pakeStep", STEP_START);
    cJSON_AddStringToObject(msg, "mode", keyMode ? "key" : "pin");
    cJSON_AddStringToObject(msg, "pA", Hex(h->pA).c_str());
    // The state is set before sending because on_transmit runs on this thread, and a host that
    // delivers at once may bring the reply back into receive_data_with_json_object before Send
    // returns.
    h->state = State::WAIT_RESPONSE;
    Send(*h, msg);
    return 0;
}

// The responder's first step does nearly all its work: it makes its share, derives the keys and
// sends pB with its own proof cB in one message. A malformed message returns -1 before Reset and
// leaves a running exchange alone; a well-formed one restarts it.
int32_t OnStart(Handle& h, const cJSON* json)
{
    const cJSON* mode = cJSON_GetObjectItemCaseSensitive(json, "mode");
    const cJSON* pAText = cJSON_GetObjectItemCaseSensitive(json, "pA");
    if (!cJSON_IsString(mode) || !cJSON_IsString(pAText)) {
        return -1;
    }
    h.Reset();
    h.selfId.clear();
    h.peerId.clear();
    // Any mode other than "key" is treated as a PIN exchange.
    h.keyMode = std::strcmp(mode->valuestring, "key") == 0;
    int32_t op = h.keyMode ? VEL_OP_AUTHENTICATE : VEL_OP_BIND;
    // The host can turn the request down before a PIN is asked for or any key is computed. The
    // peer is told, but set_service_result is not called here. Without this callback the request
    // is taken as accepted.
    if (h.cb.confirm_receive_request != nullptr && h.cb.confirm_receive_request(&h.identity, op) != 0) {
        SendRefused(h, VEL_RESULT_FAILED);
        return 0;
    }
    // The ids (and, for a PIN exchange, the PIN) come from the host.
    bool haveSecret = LoadPin(h, op);
    if (h.keyMode) {
        haveSecret = !h.selfId.empty() && !h.peerId.empty() && LoadKey(h);
    }
    Bytes pA;
    std::unique_ptr<BN_CTX, CtxDel> ctx(BN_CTX_new());
    BnPtr w = haveSecret ? SecretScalar(h) : nullptr;
    Bytes pB;
    PtPtr k;
    // The tests run left to right, so w and ctx are known to be non-null before they are used.
    // Each failure ends in the same refusal, which does not tell the peer whether the PIN, the
    // trust entry or the message was at fault.
    bool ok = haveSecret && ctx && w && Unhex(pAText->valuestring, pA) && !h.selfId.empty() && !h.peerId.empty() &&
              MakeShare(h, w.get(), N_HEX, pB, ctx.get());
    if (ok) {
        k = SharedPoint(h, pA, w.get(), M_HEX, ctx.get());
        ok = k != nullptr && DeriveKeys(h, h.peerId, h.selfId, pA, pB, k.get(), w.get(), ctx.get());
    }
    if (!ok) {
        DA_LOG(log_error, "exchange refused");
        FailExchange(h, VEL_RESULT_FAILED);
        return 0;
    }
    cJSON* msg = cJSON_CreateObject();
    cJSON_AddNumberToObject(msg, "pakeStep", STEP_RESPONSE);
    cJSON_AddStringToObject(msg, "pB", Hex(pB).c_str());
    cJSON_AddStringToObject(msg, "cB", Hex(h.cB).c_str());
    h.state = State::WAIT_CONFIRM;
    Send(h, msg);
    return 0;
}

// A missing or non-string field counts as a mismatch. Sizes are compared first because
// CRYPTO_memcmp reads the same number of bytes from both buffers; its running time does not depend
// on where they differ.
bool MacMatches(const Bytes& expected, const cJSON* text)
{
    Bytes got;
    return cJSON_IsString(text) && Unhex(text->valuestring, got) && got.size() == expected.size() &&
           CRYPTO_memcmp(got.data(), expected.data(), got.size()) == 0;
}

// The initiator computes K and both MACs, then checks cB before sending cA, so a peer that does
// not know the secret never receives the initiator's proof. An undecodable pB returns -1 and the
// handle goes on waiting.
int32_t OnResponse(Handle& h, const cJSON* json)
{
    const cJSON* pBText = cJSON_GetObjectItemCaseSensitive(json, "pB");
    const cJSON* cB = cJSON_GetObjectItemCaseSensitive(json, "cB");
    Bytes pB;
    if (!cJSON_IsString(pBText) || !Unhex(pBText->valuestring, pB)) {
        return -1;
    }
    std::unique_ptr<BN_CTX, CtxDel> ctx(BN_CTX_new());
    BnPtr w = SecretScalar(h);
    PtPtr k = (ctx && w) ? SharedPoint(h, pB, w.get(), N_HEX, ctx.get()) : nullptr;
    if (!k || !DeriveKeys(h, h.selfId, h.peerId, h.pA, pB, k.get(), w.get(), ctx.get())) {
        FailExchange(h, VEL_RESULT_FAILED);
        return 0;
    }
    if (!MacMatches(h.cB, cB)) {
        DA_LOG(log_error, "peer confirmation mismatch");
        FailExchange(h, VEL_RESULT_WRONG_SECRET);
        return 0;
    }
    cJSON* msg = cJSON_CreateObject();
    cJSON_AddNumberToObject(msg, "pakeStep", STEP_CONFIRM);
    cJSON_AddStringToObject(msg, "cA", Hex(h.cA).c_str());
    h.state = State::WAIT_DONE;
    Send(h, msg);
    return 0;
}

// A matching cA shows that the initiator knows the secret and saw the same transcript. Only then
// does the responder send step 4 and hand the session key to its host.
int32_t OnConfirm(Handle& h, const cJSON* json)
{
    if (!MacMatches(h.cA, cJSON_GetObjectItemCaseSensitive(json, "cA"))) {
        DA_LOG(log_error, "peer confirmation mismatch");
        FailExchange(h, VEL_RESULT_WRONG_SECRET);
        return 0;
    }
    cJSON* msg = cJSON_CreateObject();
    cJSON_AddNumberToObject(msg, "pakeStep", STEP_DONE);
    Send(h, msg);
    Finish(h, VEL_RESULT_SUCCESS);
    return 0;
}

}  // namespace

extern "C" {

void registe_log(const log_func_group* log)
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_log = log != nullptr ? *log : log_func_group{};
}

// Identity and callbacks are copied, so the caller's structs may go away afterwards, but what the
// callbacks use must last as long as the handle. The caller owns the result and releases it with
// destroy.
hc_handle get_instance(const session_identity* identity, int32_t type, const device_auth_callback* callback)
{
    if (identity == nullptr || callback == nullptr || Group() == nullptr) {
        return nullptr;
    }
    Handle* h = new (std::nothrow) Handle();
    if (h == nullptr) {
        return nullptr;
    }
    h->identity = *identity;
    h->type = type;
    h->cb = *callback;
    return h;
}

// Deleting the handle wipes its secrets through the destructor. The caller's variable is set to
// null, so a second call with it does nothing.
void destroy(hc_handle* handle)
{
    if (handle == nullptr) {
        return;
    }
    delete static_cast<Handle*>(*handle);
    *handle = nullptr;
}

int32_t start_pake(hc_handle handle, const operation_parameter* params)
{
    return Initiate(handle, params, false);
}

int32_t authenticate_peer(hc_handle handle, const operation_parameter* params)
{
    return Initiate(handle, params, true);
}

// Returns 0 when the message was handled, even if the exchange failed; the outcome then comes
// through set_service_result. A return of -1 means the message was malformed or did not fit the
// current state.
int32_t receive_data_with_json_object(hc_handle handle, const void* json)
{
    Handle* h = static_cast<Handle*>(handle);
    const cJSON* obj = static_cast<const cJSON*>(json);
    if (h == nullptr || !cJSON_IsObject(obj)) {
        return -1;
    }
    const cJSON* step = cJSON_GetObjectItemCaseSensitive(obj, "pakeStep");
    if (!cJSON_IsNumber(step)) {
        return -1;
    }
    int32_t s = step->valueint;
    if (s == STEP_START && !h->initiator) {
        return OnStart(*h, obj);
    }
    if (s == STEP_RESPONSE && h->state == State::WAIT_RESPONSE) {
        return OnResponse(*h, obj);
    }
    if (s == STEP_CONFIRM && h->state == State::WAIT_CONFIRM) {
        return OnConfirm(*h, obj);
    }
    // Step 4 carries nothing to verify: OnResponse had already checked cB before it entered
    // WAIT_DONE.
    if (s == STEP_DONE && h->state == State::WAIT_DONE) {
        Finish(*h, VEL_RESULT_SUCCESS);
        return 0;
    }
    if (s == STEP_REFUSED && h->state != State::IDLE) {
        const cJSON* result = cJSON_GetObjectItemCaseSensitive(obj, "result");
        // The peer's number is narrowed to two failure codes, so a refusal can never report
        // success: a result of 0 or a missing field becomes VEL_RESULT_FAILED.
        int32_t r = cJSON_IsNumber(result) && result->valueint == VEL_RESULT_WRONG_SECRET ? VEL_RESULT_WRONG_SECRET
                                                                                          : VEL_RESULT_FAILED;
        Finish(*h, r);
        return 0;
    }
    return -1;  // a message out of order
}

// Reads the key just to learn whether it can be loaded, then wipes the copy. An unreadable store
// therefore gives 0, the same as an unknown peer.
int32_t is_trust_peer(hc_handle handle, const auth_info* peer)
{
    if (handle == nullptr || peer == nullptr) {
        return 0;
    }
    std::string id = IdText(peer->auth_id, peer->length);
    unsigned char key[VKEY_PEER_KEY_LEN];
    int32_t trusted = (!id.empty() && vkey_get_peer_key(id.c_str(), key, sizeof(key)) == 0) ? 1 : 0;
    OPENSSL_cleanse(key, sizeof(key));
    return trusted;
}

// Also returns -1 when the peer has no entry, so a second delete of the same peer fails.
int32_t delete_local_auth_info(hc_handle handle, const auth_info* peer)
{
    if (handle == nullptr || peer == nullptr) {
        return -1;
    }
    std::string id = IdText(peer->auth_id, peer->length);
    return vkey_delete_peer_key(id.c_str()) == 0 ? 0 : -1;
}

}  // extern "C"
