/*
 * Device authentication: PIN-authenticated key exchange with key confirmation (SPAKE2 over
 * P-256), and key-based re-pairing of a trusted peer with the long-term key kept in the keystore.
 * The callbacks registered with a handle run on the caller's thread, during start_pake,
 * authenticate_peer and receive_data_with_json_object.
 */
#ifndef VEL_DEVICEAUTH_H
#define VEL_DEVICEAUTH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VEL_AUTH_ID_MAX 64
#define VEL_PIN_MAX 16
#define VEL_SESSION_KEY_MAX 32

typedef struct session_identity {
    uint32_t session_id;
    uint32_t package_name_len;
    char package_name[256];
    uint32_t service_type_len;
    char service_type[256];
    uint32_t reserved_pad;
    uint64_t reserved;
} session_identity;

typedef struct mq_pin {
    uint32_t length;
    uint8_t pin[VEL_PIN_MAX];
} mq_pin;

typedef struct mq_session_key {
    uint32_t length;
    uint8_t session_key[VEL_SESSION_KEY_MAX];
} mq_session_key;

typedef struct operation_parameter {
    uint32_t self_auth_id_len;
    uint8_t self_auth_id[VEL_AUTH_ID_MAX];
    uint32_t peer_auth_id_len;
    uint8_t peer_auth_id[VEL_AUTH_ID_MAX];
    uint32_t key_length;
} operation_parameter;

typedef struct auth_info {
    uint32_t length;
    uint8_t auth_id[VEL_AUTH_ID_MAX];
    uint32_t type;
} auth_info;

typedef struct device_auth_callback {
    void (*on_transmit)(const session_identity* identity, const void* data, uint32_t length);
    void (*get_protocol_params)(const session_identity* identity, int32_t operation_code,
                                mq_pin* pin, operation_parameter* para);
    void (*set_session_key)(const session_identity* identity, const mq_session_key* key);
    void (*set_service_result)(const session_identity* identity, int32_t result);
    int32_t (*confirm_receive_request)(const session_identity* identity, int32_t operation_code);
} device_auth_callback;

typedef void (*vel_log_func)(const char* tag, const char* location, const char* format, ...);
typedef struct log_func_group {
    vel_log_func log_debug;
    vel_log_func log_info;
    vel_log_func log_error;
    vel_log_func log_warn;
} log_func_group;

typedef void* hc_handle;

/* Operation codes passed to get_protocol_params and confirm_receive_request. */
#define VEL_OP_BIND 1         /* PIN-based exchange */
#define VEL_OP_AUTHENTICATE 2 /* key-based exchange of a trusted peer */

/* Results given to set_service_result. */
#define VEL_RESULT_SUCCESS 0
#define VEL_RESULT_WRONG_SECRET 1 /* key confirmation failed: wrong PIN or wrong key */
#define VEL_RESULT_FAILED 2       /* refused: no PIN, no trust entry, protocol error */

void registe_log(const log_func_group* log);
hc_handle get_instance(const session_identity* identity, int32_t type,
                       const device_auth_callback* callback);
void destroy(hc_handle* handle);
int32_t start_pake(hc_handle handle, const operation_parameter* params);
int32_t authenticate_peer(hc_handle handle, const operation_parameter* params);
/* json is a cJSON object of one message from the peer; 0 to continue. */
int32_t receive_data_with_json_object(hc_handle handle, const void* json);
int32_t is_trust_peer(hc_handle handle, const auth_info* peer);
int32_t delete_local_auth_info(hc_handle handle, const auth_info* peer);

#ifdef __cplusplus
}
#endif

#endif
