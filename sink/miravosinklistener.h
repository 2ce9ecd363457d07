/*
 * Declares the listener that a worker reports trouble to: Init names the source of the reports,
 * OnError is the one event that needs handling, and the three connection events are deliberately
 * empty.
 */
#ifndef MIRAVO_MIRAVOSINKLISTENER_H
#define MIRAVO_MIRAVOSINKLISTENER_H

#include "sinkstruct.h"

class MessageSender;

// Turns a worker's failure report into the manager's disconnect message.
class MiravoSinkListener : public IMiravoSinkListener {
public:
    explicit MiravoSinkListener(MessageSender* sender);
    ~MiravoSinkListener() override = default;

    void Init(SendEventId id) override;
    void OnConnectedSucess() override {}
    void OnConnectedFaild() override {}
    void OnDisconnected() override {}
    void OnError(int code) override;

private:
    SendEventId mSource = SEND_EVENT_MEDIA_MANAGER;
    MessageSender* mSender;
};

#endif
