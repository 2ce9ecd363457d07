// The phone channels: bytes on a session's connection through the frame reader into the
// heartbeat or control handlers. The first input byte picks the channel: a heartbeat session; a
// control session still pairing (its messages go to the pairing); or a control session after its
// pairing, whose payloads this harness seals with the session key as the phone does. The rest is a
// run of frames joined by the separator byte: one whose first byte has the top bit set is written
// as it stands (header included), any other gets a proper header with that byte as its id.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connectmngr/controlhandler.h"
#include "connectmngr/heartbeathandler.h"
#include "dravoauth.h"
#include "errorcode.h"
#include "fuzzsupport.h"
#include "quietsink.h"
#include "tcpmngr/readergroup.h"
#include "tcpmngr/tcpsession.h"
#include "tcpmngr/tcpsessionauthent.h"

namespace {

constexpr unsigned char kKey[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

void PutBe32(std::string& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((v >> shift) & 0xFF));
    }
}

std::string Frame(const std::string& message, bool sealed)
{
    if (!message.empty() && (static_cast<unsigned char>(message[0]) & 0x80) != 0) {
        return message.substr(1);
    }
    uint32_t id = message.empty() ? 0 : static_cast<unsigned char>(message[0]);
    std::string payload = message.empty() ? message : message.substr(1);
    if (sealed && !payload.empty()) {
        std::vector<char> out(payload.size() + 16, 0);
        int outLen = 0;
        if (Dravo::DravoAuth::GetInstance()->DravoEncryptData(1, kKey, payload.data(), static_cast<int>(payload.size()),
                                                               out.data(), &outLen) &&
            outLen > 0) {
            payload.assign(out.data(), static_cast<size_t>(outLen));
        }
    }
    std::string frame;
    PutBe32(frame, Nevra::TcpSession::FRAME_MAGIC);
    PutBe32(frame, Nevra::TcpSession::FRAME_VERSION);
    PutBe32(frame, id);
    PutBe32(frame, static_cast<uint32_t>(payload.size()));
    PutBe32(frame, 0);
    return frame + payload;
}

bool WriteAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;  // libFuzzer's time-out alarm; the input goes in whole
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::QuietSinkLogs();
    if (size == 0) {
        return 0;
    }
    const int mode = data[0] % 3;
    int fds[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "no socket pair");
    std::unique_ptr<Nevra::TcpMsgHandler> handler;
    if (mode == 0) {
        handler = std::make_unique<Nevra::HeartBeartHandler>();
    } else {
        handler = std::make_unique<Nevra::ControlHandler>();
    }
    auto session = std::make_shared<Nevra::TcpSession>(fds[0], std::shared_ptr<Nevra::TcpMsgHandler>(std::move(handler)));
    // Shared with the callback, which runs on the reader thread.
    struct End {
        std::mutex mutex;
        std::condition_variable cond;
        bool done = false;
    };
    auto end = std::make_shared<End>();
    session->RegSessionErrorCallBack([end](const std::shared_ptr<Nevra::TcpSession>&, int code) {
        if (code == Nevra::ErrorCode::TcpErrorCode::TCP_RECEIVE_FAILED) {
            std::lock_guard<std::mutex> lock(end->mutex);
            end->done = true;
            end->cond.notify_all();
        }
    });
    session->mPin = "123456";
    session->SetShouldAuth(mode != 0);
    // The reader is detached: the input ends only once it has let go of the session and its
    // buffer, or a leak check at the end of a run would count them.
    auto readers = std::make_shared<Nevra::ReaderGroup>();
    session->SetReaderGroup(readers);
    // Whatever the session answers is read and dropped, so that it never blocks on a full pipe.
    std::thread drain([fd = fds[1]] {
        char sink[4096];
        while (fuzz::ReadSome(fd, sink, sizeof(sink)) > 0) {
        }
    });
    if (session->Start() == Nevra::ErrorCode::CommonStatus::ACTION_SUCCESS) {
        if (mode == 2 && session->mAuthent) {
            // Where a finished pairing leaves the session: authenticated, holding its key.
            session->mAuthent->mAuthenticated = true;
            session->OnAuthSuccess(kKey, sizeof(kKey));
        }
        std::string stream;
        for (const std::string& message : fuzz::SplitMessages(data + 1, size - 1)) {
            stream += Frame(message, mode == 2);
        }
        WriteAll(fds[1], stream);
        ::shutdown(fds[1], SHUT_WR);
        std::unique_lock<std::mutex> lock(end->mutex);
        end->cond.wait_for(lock, std::chrono::seconds(8), [&] { return end->done; });
    }
    session->Stop();
    session.reset();
    FUZZ_CHECK(readers->WaitIdle(std::chrono::seconds(30)), "the session reader did not end");
    ::shutdown(fds[1], SHUT_RD);
    drain.join();
    ::close(fds[1]);
    return 0;
}
