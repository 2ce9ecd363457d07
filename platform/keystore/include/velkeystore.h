/*
 * Keystore: long-term peer keys kept in files that the host reads and writes through its
 * callbacks. The store is sealed (AES-256-GCM) under a key derived from a random master key and
 * the hardware id that the host supplies.
 */
#ifndef VEL_KEYSTORE_H
#define VEL_KEYSTORE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vkey_file_callbacks {
    /* bytes read from the named file at offset, or negative */
    int (*read_file)(const char* name, unsigned int offset, unsigned char* buf, unsigned int len);
    /* 0, or negative */
    int (*write_file)(const char* name, unsigned int offset, const unsigned char* data,
                      unsigned int len);
    /* size in bytes, or negative */
    int (*file_size)(const char* name);
} vkey_file_callbacks;

typedef int (*vkey_hardware_udid_func)(unsigned char* udid, unsigned int len);

void vkey_register_file_callbacks(const vkey_file_callbacks* callbacks);
void vkey_register_get_hardware_udid_callback(vkey_hardware_udid_func func);

#define VKEY_PEER_KEY_LEN 32

/* 0 on success, negative otherwise. */
int vkey_put_peer_key(const char* peer_id, const unsigned char* key, unsigned int len);
int vkey_get_peer_key(const char* peer_id, unsigned char* key, unsigned int len);
int vkey_delete_peer_key(const char* peer_id);

#ifdef __cplusplus
}
#endif

#endif
