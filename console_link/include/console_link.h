/*
 * libconsole_link: find, wake, pair with and stream from PlayStation 5 and PlayStation 4 consoles.
 *
 * The host loads the library and calls these functions from any of its threads. Conventions:
 * - Results: 0 or a count on success, a negative value on failure (-1 for a missing argument);
 *   where a core failure passes through, the value is the negated core error code.
 * - Handles (StreamSession, RawStreamSession, PendingRegistration, StDecoder) are owned by the
 *   library from their creating call until their destroy call (h17, h25, h21, h29). Never use a
 *   handle after, or concurrently with, its destroy call.
 * - Records are fixed-size and little-endian; character arrays are NUL-terminated, filled by
 *   bounded copies (truncated; empty when absent).
 * - Callbacks take the host's user pointer as their last argument and run on the library's
 *   threads; records and texts passed to them are valid only during the call.
 * - Texts and records the host passes in are copied during the call where they are kept.
 */
#ifndef CONSOLE_LINK_H
#define CONSOLE_LINK_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#define CONSOLE_LINK_STATIC_ASSERT(condition, message) static_assert(condition, message)
#else
#define CONSOLE_LINK_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#endif

#define CONSOLE_LINK_EXPORT __attribute__((visibility("default")))

/* ---- Handles ---------------------------------------------------------------------------- */

typedef struct StreamSession StreamSession;             /* h06 .. h17 */
typedef struct RawStreamSession RawStreamSession;       /* h22 .. h25 */
typedef struct PendingRegistration PendingRegistration; /* h20, h21 */
typedef struct StDecoder StDecoder;                     /* h26 .. h29 */

/* ---- Discovery, wake-up and pairing ----------------------------------------------------- */

/* One console found on the network (460 bytes). */
typedef struct DiscoveredHost {
  char hostAddress[64];
  char hostName[128];
  char hostId[64];
  char systemVersion[32];
  char runningAppTitleId[32];
  char runningAppName[128];
  int32_t isPs5; /* 1 for a PS5, else 0 */
  int32_t state; /* 1 ready, 2 standby, 0 other */
  uint16_t hostRequestPort;
  uint8_t reserved[2];
} DiscoveredHost;

/* The outcome of a successful registration (116 bytes). */
typedef struct RegisteredConsole {
  int32_t isPs5;
  char nickname[64];
  uint8_t mac[6];
  uint8_t reserved[2];
  uint8_t registKey[16]; /* for StreamSessionConfig.registKey */
  uint8_t rpKey[16];     /* for StreamSessionConfig.rpKey */
  uint32_t rpKeyType;
  uint32_t consolePin;
} RegisteredConsole;

/* PairingResult.status values (h04). */
enum {
  PAIRING_STATUS_PAIRED = 0,
  PAIRING_STATUS_FAILED = -1,
  PAIRING_STATUS_INVALID_ACCOUNT_ID = -2,
  PAIRING_STATUS_NOT_STARTED = -3,
  PAIRING_STATUS_TIMEOUT = -4
};

/* The result of a synchronous pairing (484 bytes). */
typedef struct PairingResult {
  int32_t status;
  char macText[64];   /* success: "xx:xx:xx:xx:xx:xx" */
  char nickname[128]; /* success */
  uint8_t registKey[16];
  uint8_t rpKey[16];
  char message[256]; /* failure: the text for the user; empty on success */
} PairingResult;

/* RegistrationEventCallback codes; the status is 0, -1 and -2 respectively. */
typedef enum RegistrationEventCode {
  REGISTRATION_EVENT_REGISTERED = 7,
  REGISTRATION_EVENT_FAILED = 8,
  REGISTRATION_EVENT_CANCELED = 9
} RegistrationEventCode;

/* One distinct console of a scan. */
typedef void (*DiscoveredHostCallback)(const DiscoveredHost* host, void* user);
/* status 0 with the record, -1 failed, -2 canceled (record null). */
typedef void (*RegistrationResultCallback)(int32_t status, const RegisteredConsole* console, void* user);
/* A RegistrationEventCode, its status and a text (the nickname on success). */
typedef void (*RegistrationEventCallback)(int32_t code, int32_t status, const char* text, void* user);

/* ---- Streaming sessions ----------------------------------------------------------------- */

/* What h06 needs to start a streaming session (80 bytes). Profile values of 0 or less take the
 * defaults (1920 x 1080, 60 fps and 20000 kbit/s; a silent session 30 fps and 12000 kbit/s). */
typedef struct StreamSessionConfig {
  const char* host; /* console address or host name; required */
  uint8_t registKey[16];
  uint8_t rpKey[16];
  int32_t width;
  int32_t height;
  int32_t fps;
  int32_t bitrateKbps;
  int32_t codec;  /* 0 H.264, 1 HEVC, 2 HEVC HDR */
  uint32_t flags; /* STREAM_SESSION_FLAG_* */
  int32_t silent; /* non-zero: video only, nothing published, no audio */
  int32_t isPs5;
  const char* loginPin; /* sent when the console asks; null for none */
} StreamSessionConfig;

#define STREAM_SESSION_FLAG_NO_AUTO_DOWNGRADE (1u << 1)
#define STREAM_SESSION_FLAG_NO_IDR_REQUESTS (1u << 2)

typedef enum StreamSessionState {
  STREAM_SESSION_CONNECTING = 0,
  STREAM_SESSION_CONNECTED = 1,
  STREAM_SESSION_LOGIN_PIN_REQUIRED = 2,
  STREAM_SESSION_LOGIN_PIN_INCORRECT = 3,
  STREAM_SESSION_ENDED = 4
} StreamSessionState;

/* A session's state as h09 reports it (304 bytes). */
typedef struct StreamSessionStatus {
  int32_t state;      /* StreamSessionState */
  int32_t quitReason; /* the core's quit reason once ended, else 0 */
  uint64_t framesReceived;
  uint64_t framesDecoded;
  uint64_t framesLost;
  int64_t msSinceLastFrame; /* -1 before the first decoded frame */
  int32_t lastWidth;
  int32_t lastHeight;
  char statusText[256]; /* UTF-8 */
} StreamSessionStatus;

/* The host's controller state for h15 (16 bytes). */
typedef struct PadInput {
  uint32_t buttons; /* host button bits 0..15 */
  uint8_t l2;
  uint8_t r2;
  int16_t leftX;
  int16_t leftY;
  int16_t rightX;
  int16_t rightY;
  uint8_t reserved[2];
} PadInput;

/* ---- Raw-stream sessions ---------------------------------------------------------------- */

typedef enum RawStreamEventCode {
  RAW_STREAM_EVENT_CONNECTED = 1,
  RAW_STREAM_EVENT_LOGIN_PIN_REQUIRED = 2,
  RAW_STREAM_EVENT_LOGIN_PIN_INCORRECT = 3,
  RAW_STREAM_EVENT_QUIT = 4, /* value: the quit reason */
  RAW_STREAM_EVENT_NICKNAME = 5,
  RAW_STREAM_EVENT_FEC_FAILURE = 6 /* value: the frame index */
} RawStreamEventCode;

/* One encoded frame (an Annex-B access unit), the frames lost since the previous call and
 * whether a missing reference was replaced by an older one. Returns whether the frame was taken. */
typedef bool (*RawVideoCallback)(const uint8_t* frame, size_t size, int32_t framesLost, bool recovered,
                                 void* user);
/* A RawStreamEventCode with its value and text. */
typedef void (*RawEventCallback)(int32_t code, int32_t value, const char* text, void* user);

/* ---- Exports ---------------------------------------------------------------------------- */

/* Writes the version text (truncated to size) when text is not null and size is not 0. Returns 3. */
CONSOLE_LINK_EXPORT int32_t h01(char* text, size_t size);

/* Scans for consoles like h18 and copies up to capacity distinct ones into hosts. */
CONSOLE_LINK_EXPORT int32_t h03(const char* target, int32_t timeoutMs, DiscoveredHost* hosts,
                                int32_t capacity);
/* Pairs synchronously (at most 20 s); returns the status it writes into result. */
CONSOLE_LINK_EXPORT int32_t h04(const char* address, const char* accountIdBase64, int32_t loginPin,
                                int32_t isPs5, PairingResult* result);
/* Same as h19. */
CONSOLE_LINK_EXPORT int32_t h05(const char* address, const char* credential, int32_t isPs5);

CONSOLE_LINK_EXPORT StreamSession* h06(const StreamSessionConfig* config);
CONSOLE_LINK_EXPORT int32_t h07(StreamSession* session, const char* loginPin);
CONSOLE_LINK_EXPORT int32_t h08(StreamSession* session);
CONSOLE_LINK_EXPORT int32_t h09(StreamSession* session, StreamSessionStatus* status);
CONSOLE_LINK_EXPORT int32_t h10(StreamSession* session, uint64_t renderTarget);
CONSOLE_LINK_EXPORT int32_t h11(StreamSession* session, int32_t width, int32_t height);
CONSOLE_LINK_EXPORT void h12(StreamSession* session);
/* Copies the latest picture as BGRA when its sequence is newer than afterSequence. */
CONSOLE_LINK_EXPORT int32_t h13(StreamSession* session, uint64_t afterSequence, uint8_t* destination,
                                size_t destinationSize, int32_t* outWidth, int32_t* outHeight,
                                int32_t* inOutRowBytes, uint64_t* outSequence);
/* Pulls up to capacity interleaved stereo 16-bit frames; returns the frames copied. */
CONSOLE_LINK_EXPORT int32_t h14(StreamSession* session, int16_t* destination, int32_t capacityFrames);
CONSOLE_LINK_EXPORT int32_t h15(StreamSession* session, const PadInput* pad);
/* Asks the console for standby. */
CONSOLE_LINK_EXPORT int32_t h16(StreamSession* session);
CONSOLE_LINK_EXPORT void h17(StreamSession* session);

/* Scans for consoles for a bounded time; calls back once per distinct console and returns how
 * many were found. target null or empty: broadcast. */
CONSOLE_LINK_EXPORT int32_t h18(const char* target, int32_t timeoutMs, DiscoveredHostCallback callback,
                                void* user);
/* Wakes a console with the user's credential (hexadecimal text). */
CONSOLE_LINK_EXPORT int32_t h19(const char* address, const char* credential, int32_t isPs5);
/* Starts a registration (pairing by PIN) in the background; accountId is 8 bytes. */
CONSOLE_LINK_EXPORT PendingRegistration* h20(const char* address, int32_t isPs5, const uint8_t* accountId,
                                             int32_t loginPin, RegistrationResultCallback resultCallback,
                                             RegistrationEventCallback eventCallback, void* user);
CONSOLE_LINK_EXPORT void h21(PendingRegistration* registration);

/* Starts a session whose encoded frames and events go straight to the host. registKey and rpKey
 * are 16 bytes, deviceId 32 bytes or null. */
CONSOLE_LINK_EXPORT RawStreamSession* h22(const char* address, int32_t isPs5, const uint8_t* registKey,
                                          const uint8_t* rpKey, const uint8_t* deviceId, int32_t width,
                                          int32_t height, int32_t fps, RawVideoCallback videoCallback,
                                          RawEventCallback eventCallback, void* user);
CONSOLE_LINK_EXPORT void h23(RawStreamSession* session, const char* loginPin);
CONSOLE_LINK_EXPORT void h24(RawStreamSession* session);
CONSOLE_LINK_EXPORT void h25(RawStreamSession* session);

/* A standalone decoder: codec 0 H.264, 1 HEVC. */
CONSOLE_LINK_EXPORT StDecoder* h26(uint32_t codec);
CONSOLE_LINK_EXPORT int32_t h27(StDecoder* decoder, const uint8_t* accessUnit, int32_t length);
CONSOLE_LINK_EXPORT int32_t h28(StDecoder* decoder, uint8_t* destination, int32_t rowBytes, int32_t* outWidth,
                                int32_t* outHeight);
CONSOLE_LINK_EXPORT void h29(StDecoder* decoder);

/* 0 when pointer is not null, else -1. */
CONSOLE_LINK_EXPORT int32_t h31(const void* pointer);
/* Copies a rectangle of the latest picture as BGRA when its sequence is newer than afterSequence. */
CONSOLE_LINK_EXPORT int32_t h32(StreamSession* session, uint64_t afterSequence, int32_t x, int32_t y,
                                int32_t width, int32_t height, uint8_t* destination, size_t destinationSize,
                                int32_t* outFrameWidth, int32_t* outFrameHeight, int32_t* outRowBytes,
                                uint64_t* outSequence);
/* The session's render-target state and renderer description. */
CONSOLE_LINK_EXPORT int32_t h33(StreamSession* session, uint64_t* outHandle, int32_t* outActive, char* text,
                                size_t size);

/* ---- Layout checks ---------------------------------------------------------------------- */

CONSOLE_LINK_STATIC_ASSERT(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "records are little-endian in memory");
CONSOLE_LINK_STATIC_ASSERT(sizeof(void*) == 8, "records are laid out for a 64-bit process");
CONSOLE_LINK_STATIC_ASSERT(sizeof(DiscoveredHost) == 460, "DiscoveredHost is 460 bytes");
CONSOLE_LINK_STATIC_ASSERT(offsetof(DiscoveredHost, runningAppName) == 320, "DiscoveredHost layout");
CONSOLE_LINK_STATIC_ASSERT(offsetof(DiscoveredHost, isPs5) == 448, "DiscoveredHost layout");
CONSOLE_LINK_STATIC_ASSERT(offsetof(DiscoveredHost, hostRequestPort) == 456, "DiscoveredHost layout");
CONSOLE_LINK_STATIC_ASSERT(sizeof(RegisteredConsole) == 116, "RegisteredConsole is 116 bytes");
CONSOLE_LINK_STATIC_ASSERT(offsetof(RegisteredConsole, mac) == 68, "RegisteredConsole layout");
CONSOLE_LINK_STATIC_ASSERT(offsetof(RegisteredConsole, registKey) == 76, "RegisteredConsole layout");
CONSOLE_LINK_STATIC_ASSERT(offsetof(RegisteredConsole, rpKeyType) == 108, "RegisteredConsole layout");
CONSOLE_LINK_STATIC_ASSERT(sizeof(PairingResult) == 484, "PairingResult is 484 bytes");
CONSOLE_LINK_STATIC_ASSERT(offsetof(PairingResult, registKey) == 196, "PairingResult layout");
CONSOLE_LINK_STATIC_ASSERT(offsetof(PairingResult, message) == 228, "PairingResult layout");
CONSOLE_LINK_STATIC_ASSERT(sizeof(StreamSessionConfig) == 80, "StreamSessionConfig is 80 bytes");
CONSOLE_LINK_STATIC_ASSERT(offsetof(StreamSessionConfig, width) == 40, "StreamSessionConfig layout");
CONSOLE_LINK_STATIC_ASSERT(offsetof(StreamSessionConfig, flags) == 60, "StreamSessionConfig layout");
CONSOLE_LINK_STATIC_ASSERT(offsetof(StreamSessionConfig, loginPin) == 72, "StreamSessionConfig layout");
CONSOLE_LINK_STATIC_ASSERT(sizeof(StreamSessionStatus) == 304, "StreamSessionStatus is 304 bytes");
CONSOLE_LINK_STATIC_ASSERT(offsetof(StreamSessionStatus, msSinceLastFrame) == 32,
                           "StreamSessionStatus layout");
CONSOLE_LINK_STATIC_ASSERT(offsetof(StreamSessionStatus, statusText) == 48, "StreamSessionStatus layout");
CONSOLE_LINK_STATIC_ASSERT(sizeof(PadInput) == 16, "PadInput is 16 bytes");
CONSOLE_LINK_STATIC_ASSERT(offsetof(PadInput, leftX) == 6, "PadInput layout");
CONSOLE_LINK_STATIC_ASSERT(offsetof(PadInput, rightY) == 12, "PadInput layout");

#undef CONSOLE_LINK_STATIC_ASSERT

#ifdef __cplusplus
}
#endif

#endif /* CONSOLE_LINK_H */
