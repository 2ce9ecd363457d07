#ifndef MIRAVO_ENCAP_H
#define MIRAVO_ENCAP_H

#include "parsemsg.h"
#include "sinkrecords.h"
#include "sinkstruct.h"

// Composes every text the sink sends. Each builder writes into the caller's
// 2048-byte buffer and returns it, or null when the text does not fit.
class Encap {
public:
    static constexpr unsigned BUFFER_SIZE = 2048;

    static Encap& GetInstance();

    char* EncapRsp2Option(char* buffer, int cseq) const;
    char* EncapOptionM2(char* buffer, int cseq) const;
    char* EncapRsp2GetParamM3(char* buffer, const ParseMsg& request, int cseq, const SinkStruct& sink) const;
    char* EncapUIBC(char* scratch, unsigned size, const SinkStruct& sink) const;
    char* EncapSetupM6(char* buffer, int cseq, const char* host, int clientPort) const;
    char* EncapPlayM7(char* buffer, int cseq, const char* host, const char* session) const;
    char* EncapTearDownM8(char* buffer, int cseq, const char* host, const char* session) const;
    char* EncapPauseM9(char* buffer, int cseq, const char* host, const char* session) const;
    char* EncapSetParamM11(char* buffer, int cseq, const char* host, SinkTrigger trigger) const;
    char* EncapRsp2Common(char* buffer, int cseq) const;
    char* EncapAnnounce(char* buffer, int cseq, const SinkStruct& sink) const;
};

#endif
