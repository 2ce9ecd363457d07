/*
 * Abstract interface of a media receiver: a session is set up with address, formats and key, then
 * started, paused and stopped, while results leave through registered callbacks.
 */
#ifndef MIRAVO_MEDIAMANAGER_H
#define MIRAVO_MEDIAMANAGER_H

#include <cstdint>
#include <string>

#include "sinkrecords.h"

// The sink's media path: receives the stream the phone sends after SETUP.
class MediaManager {
public:
    struct MediaFormats {
        uint32_t width;
        uint32_t height;
        uint32_t fps;
    };

    virtual ~MediaManager() = default;
    virtual int StartVtpServer(std::string localIp) = 0;
    // The TCP implementation returns 1 on success and 0 on failure, and reads 16 bytes from key.
    virtual int Setup(std::string ip, unsigned port, MediaFormats formats, const unsigned char* key,
                      unsigned alg) = 0;
    virtual int Start() = 0;
    virtual int Pause() = 0;
    virtual int Stop() = 0;
    virtual bool IsTerminted() = 0;
    virtual int RegVideoConfigCallbackFun(void (*fn)(unsigned, unsigned, unsigned)) = 0;
    virtual int RegVideoDataCallbackFun(int (*fn)(const unsigned char*, unsigned, long, long, FrameInfo*)) = 0;
    virtual int RegOnEventCallbackFun(int (*fn)(int, unsigned, char*)) = 0;
};

#endif
