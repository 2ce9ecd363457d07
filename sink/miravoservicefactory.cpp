/*
 * Creates the sink service and deletes it again through its interface, so that users of the
 * library need not know the concrete class.
 */
#include "imiravoservice.h"

#include <exception>
#include <new>

#include "miravosinkservice.h"
#include "sinklog.h"

IMiravoService::~IMiravoService()
{
    MIRAVO_LOGD("SinkService IMiravoService destruct");
}

IMiravoService* MiravoServiceFactory::CreateService(int type, const char* name, LogFunctionGroup* logs)
{
    // Only type 16 is made here. Another type gives null, as a failed construction does, so
    // callers have to check the result.
    if (type != 16) {
        return nullptr;
    }
    MIRAVO_LOGD("createService");
    MiravoSinkService* service = nullptr;
    try {
        service = new MiravoSinkService(name, logs);
    } catch (const std::exception&) {
        // Out of memory or no thread for the message loop: nothing escapes the library.
        service = nullptr;
    }
    if (service == nullptr) {
        MIRAVO_LOGE("Error: malloc newService error");
        return nullptr;
    }
    return service;
}

void MiravoServiceFactory::DestroyService(IMiravoService* service)
{
    if (service == nullptr) {
        return;
    }
    MIRAVO_LOGD("DestroyService");
    delete service;
}
