// Keystore: peer id -> long-term key, sealed in one file written through the host's callbacks.
#include "velkeystore.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

namespace {

constexpr const char* STORE_FILE = "vkey_keystore";
constexpr const char* MASTER_FILE = "info1.data";
constexpr unsigned MASTER_LEN = 32;
constexpr unsigned NONCE_LEN = 12;
constexpr unsigned TAG_LEN = 16;
constexpr unsigned UDID_LEN = 32;
// Limit of 1048576 bytes on a file size reported by the host, checked before the buffer is
// allocated.
constexpr unsigned MAX_BLOB = 1u << 20;

// Held through the whole load, change and save of a call, so that parallel updates do not lose
// entries. The host's file and udid callbacks run under it and must not call back into the
// keystore, as std::mutex is not recursive.
std::mutex g_mutex;
vkey_file_callbacks g_files{};
bool g_haveFiles = false;
vkey_hardware_udid_func g_udid = nullptr;

using Bytes = std::vector<unsigned char>;

void Wipe(Bytes& b)
{
    if (!b.empty()) {
        OPENSSL_cleanse(b.data(), b.size());
    }
    b.clear();
}

// Succeeds only if the read returns exactly the reported size. An empty file counts as a failure,
// and a short read is wiped so that no partial content is left in out.
bool ReadWhole(const char* name, Bytes& out)
{
    out.clear();
    int size = g_files.file_size(name);
    if (size <= 0 || static_cast<unsigned>(size) > MAX_BLOB) {
        return false;
    }
    out.resize(static_cast<size_t>(size));
    int got = g_files.read_file(name, 0, out.data(), static_cast<unsigned>(size));
    if (got != size) {
        Wipe(out);
        return false;
    }
    return true;
}

// The master key is drawn once and kept beside the store; the hardware id binds it to this PC.
bool WrapKey(bool create, unsigned char key[32])
{
    Bytes master;
    if (!ReadWhole(MASTER_FILE, master) || master.size() != MASTER_LEN) {
        Wipe(master);
        if (!create) {
            return false;
        }
        // The new key must be on file before it is used; otherwise the store would be sealed under
        // a key that is gone at the next start.
        master.resize(MASTER_LEN);
        if (RAND_priv_bytes(master.data(), MASTER_LEN) != 1 ||
            g_files.write_file(MASTER_FILE, 0, master.data(), MASTER_LEN) != 0) {
            Wipe(master);
            return false;
        }
    }
    // The udid is the HKDF salt, so the callback must give the same bytes on each run. If it is
    // registered only after the store was written, the derived key changes and the store no longer
    // opens.
    unsigned char udid[UDID_LEN] = {0};
    if (g_udid != nullptr) {
        (void)g_udid(udid, UDID_LEN);
    }
    bool ok = false;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    size_t outLen = 32;
    if (ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
        EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) == 1 &&
        EVP_PKEY_CTX_set1_hkdf_salt(ctx, udid, UDID_LEN) == 1 &&
        EVP_PKEY_CTX_set1_hkdf_key(ctx, master.data(), static_cast<int>(master.size())) == 1 &&
        EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>("vkey store"), 10) == 1 &&
        EVP_PKEY_derive(ctx, key, &outLen) == 1 && outLen == 32) {
        ok = true;
    }
    EVP_PKEY_CTX_free(ctx);
    Wipe(master);
    OPENSSL_cleanse(udid, sizeof(udid));
    return ok;
}

// Seals or opens in one pass. The nonce length is set before key and nonce are loaded. When
// opening, the expected tag must be set before the final call, which verifies it; when sealing,
// the tag exists only after that call. Output written by a failed open must not be used.
bool Gcm(bool seal, const unsigned char key[32], const unsigned char* nonce, const unsigned char* in,
         int inLen, unsigned char* out, unsigned char* tag)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) {
        return false;
    }
    int len = 0;
    bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, seal ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, NONCE_LEN, nullptr) == 1 &&
              EVP_CipherInit_ex(ctx, nullptr, nullptr, key, nonce, seal ? 1 : 0) == 1 &&
              (inLen == 0 || EVP_CipherUpdate(ctx, out, &len, in, inLen) == 1);
    if (ok && !seal) {
        ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, TAG_LEN, tag) == 1;
    }
    int fin = 0;
    ok = ok && EVP_CipherFinal_ex(ctx, out + len, &fin) == 1;
    if (ok && seal) {
        ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, TAG_LEN, tag) == 1;
    }
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

// Blob: 4-byte length, nonce, ciphertext, tag. Records: 1-byte id length, id, 1-byte key length, key.
bool Load(std::map<std::string, Bytes>& entries)
{
    entries.clear();
    Bytes blob;
    if (!ReadWhole(STORE_FILE, blob)) {
        return true;  // no store yet
    }
    // The smallest valid blob is 4 + 12 + 16 = 32 bytes. This check also keeps the subtraction
    // below from wrapping around.
    if (blob.size() < 4 + NONCE_LEN + TAG_LEN) {
        return false;
    }
    uint32_t len = (uint32_t(blob[0]) << 24) | (uint32_t(blob[1]) << 16) | (uint32_t(blob[2]) << 8) | blob[3];
    // Compares by subtraction, since adding to a length read from the file could overflow. For a
    // 100-byte blob len may be at most 68. A smaller len is fine: bytes after the tag are ignored,
    // so the tail of an earlier, longer file does no harm.
    if (len > blob.size() - 4 - NONCE_LEN - TAG_LEN) {
        return false;
    }
    unsigned char key[32];
    if (!WrapKey(false, key)) {
        return false;
    }
    // The extra byte keeps plain.data() a valid pointer when len is 0.
    Bytes plain(len + 1);
    bool ok = Gcm(false, key, blob.data() + 4, blob.data() + 4 + NONCE_LEN, static_cast<int>(len),
                  plain.data(), blob.data() + 4 + NONCE_LEN + len);
    OPENSSL_cleanse(key, sizeof(key));
    plain.resize(len);
    size_t pos = 0;
    // Parsing starts only after the tag has been verified. An entry for "pc" with a 32-byte key
    // takes 1 + 2 + 1 + 32 = 36 bytes. Both lengths are checked against the remaining data, and
    // the + 1 reserves room for the key length byte. On failure entries may hold some records,
    // which the callers wipe.
    while (ok && pos < plain.size()) {
        size_t idLen = plain[pos++];
        if (pos + idLen + 1 > plain.size()) {
            ok = false;
            break;
        }
        std::string id(reinterpret_cast<const char*>(&plain[pos]), idLen);
        pos += idLen;
        size_t keyLen = plain[pos++];
        if (pos + keyLen > plain.size()) {
            ok = false;
            break;
        }
        entries[id] = Bytes(plain.begin() + static_cast<long>(pos), plain.begin() + static_cast<long>(pos + keyLen));
        pos += keyLen;
    }
    Wipe(plain);
    return ok;
}

// Rewrites the whole store on each change. Ids and keys must be at most 255 bytes, as their
// lengths are stored in one byte; ValidId and vkey_put_peer_key see to that.
bool Save(const std::map<std::string, Bytes>& entries)
{
    Bytes plain;
    for (const auto& e : entries) {
        plain.push_back(static_cast<unsigned char>(e.first.size()));
        plain.insert(plain.end(), e.first.begin(), e.first.end());
        plain.push_back(static_cast<unsigned char>(e.second.size()));
        plain.insert(plain.end(), e.second.begin(), e.second.end());
    }
    unsigned char key[32];
    if (!WrapKey(true, key)) {
        Wipe(plain);
        return false;
    }
    uint32_t len = static_cast<uint32_t>(plain.size());
    Bytes blob(4 + NONCE_LEN + len + TAG_LEN);
    blob[0] = static_cast<unsigned char>(len >> 24);
    blob[1] = static_cast<unsigned char>(len >> 16);
    blob[2] = static_cast<unsigned char>(len >> 8);
    blob[3] = static_cast<unsigned char>(len);
    // A fresh nonce for each save, because GCM loses its protection when a nonce repeats under the
    // same key, and the derived key stays the same between saves.
    bool ok = RAND_bytes(blob.data() + 4, NONCE_LEN) == 1 &&
              Gcm(true, key, blob.data() + 4, plain.data(), static_cast<int>(len), blob.data() + 4 + NONCE_LEN,
                  blob.data() + 4 + NONCE_LEN + len);
    OPENSSL_cleanse(key, sizeof(key));
    Wipe(plain);
    ok = ok && g_files.write_file(STORE_FILE, 0, blob.data(), static_cast<unsigned>(blob.size())) == 0;
    return ok;
}

bool ValidId(const char* id)
{
    return id != nullptr && id[0] != '\0' && std::strlen(id) <= 255;
}

// Clearing the map would only free the memory, so the key bytes are overwritten first. Each public
// function calls this before it returns once it has loaded entries.
void WipeAll(std::map<std::string, Bytes>& entries)
{
    for (auto& e : entries) {
        Wipe(e.second);
    }
    entries.clear();
}

}  // namespace

extern "C" {

void vkey_register_file_callbacks(const vkey_file_callbacks* callbacks)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // All three callbacks are needed; with one missing, the store acts as if none were registered.
    // The helpers can then call them without testing each pointer.
    g_haveFiles = callbacks != nullptr && callbacks->read_file != nullptr &&
                  callbacks->write_file != nullptr && callbacks->file_size != nullptr;
    g_files = g_haveFiles ? *callbacks : vkey_file_callbacks{};
}

void vkey_register_get_hardware_udid_callback(vkey_hardware_udid_func func)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_udid = func;
}

int vkey_put_peer_key(const char* peer_id, const unsigned char* key, unsigned int len)
{
    if (!ValidId(peer_id) || key == nullptr || len == 0 || len > 255) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_haveFiles) {
        return -1;
    }
    std::map<std::string, Bytes> entries;
    if (!Load(entries)) {
        // An unreadable store (another PC's, or damaged) is replaced rather than kept forever.
        WipeAll(entries);
    }
    // Replaces an existing key for the same id, so pairing again leaves a single entry for that
    // peer.
    entries[peer_id] = Bytes(key, key + len);
    bool ok = Save(entries);
    WipeAll(entries);
    return ok ? 0 : -1;
}

// The requested length must equal the stored one; there is no truncated copy. On any failure the
// caller's buffer is left untouched.
int vkey_get_peer_key(const char* peer_id, unsigned char* key, unsigned int len)
{
    if (!ValidId(peer_id) || key == nullptr) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_haveFiles) {
        return -1;
    }
    std::map<std::string, Bytes> entries;
    int ret = -1;
    if (Load(entries)) {
        auto it = entries.find(peer_id);
        if (it != entries.end() && it->second.size() == len) {
            std::memcpy(key, it->second.data(), len);
            ret = 0;
        }
    }
    WipeAll(entries);
    return ret;
}

int vkey_delete_peer_key(const char* peer_id)
{
    if (!ValidId(peer_id)) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_haveFiles) {
        return -1;
    }
    std::map<std::string, Bytes> entries;
    int ret = -1;
    // An unknown id returns -1 without writing anything. Unlike vkey_put_peer_key, a store that
    // cannot be read is left as it is.
    if (Load(entries) && entries.erase(peer_id) == 1) {
        ret = Save(entries) ? 0 : -1;
    }
    WipeAll(entries);
    return ret;
}

}  // extern "C"
