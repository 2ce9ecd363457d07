#include "imiravoservice.h"

#include <new>

#include "miravosinkservice.h"
#include "sinklog.h"

IMiravoService::~IMiravoService()
{
    MIRAVO_LOGD("SinkService IMiravoService destruct");
}

IMiravoService* MiravoServiceFactory::CreateService(int type, const char* name, LogFunctionGroup* logs)
{
    if (type != 16) {
        return nullptr;
    }
    MIRAVO_LOGD("createService");
    MiravoSinkService* service = new (std::nothrow) MiravoSinkService(name, logs);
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
