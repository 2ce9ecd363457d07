#ifndef MIRAVO_MESSAGESENDER_H
#define MIRAVO_MESSAGESENDER_H

// Queues a message for the manager's thread.
class MessageSender {
public:
    virtual ~MessageSender() = default;
    virtual void SendMessages(int what, int param1, int param2) = 0;
};

// Starts the media receiver's VTP server (nothing in the system calls it).
class ISetupVtpServer {
public:
    virtual ~ISetupVtpServer() = default;
    virtual void StartMediaVtpServer() = 0;
};

#endif
