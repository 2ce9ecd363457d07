/*
 * Parses a payload's JSON, reads fields from it with JSON exceptions caught and logged, and picks
 * a handler by the "OperType" text. A message without a type or a registered handler runs nothing
 * and leaves its session unproven.
 */
#include "tcpmsghandle.h"

#include <memory>

#include "tcpsession.h"

#define LOG_TAG "PIVORA_TCPMNGR"
#include "logger.h"

namespace Nevra {

TcpMessage::TcpMessage(const char* text, int len)
{
    // mRoot stays null here, so later reads give an empty text or 0.
    if (text == nullptr || len <= 0) {
        return;
    }
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errs;
    try {
        if (!reader->parse(text, text + len, &mRoot, &errs)) {
            LOG_WARN("Json parse data failed");
        }
    } catch (const Json::Exception& e) {
        LOG_WARN("Json parse failed, %s", e.what());
    }
}

std::string TcpMessage::GetKeyValue(const std::string& key)
{
    try {
        // A missing key is added to mRoot as null and reads as an empty text; a root that is an
        // array or a plain value throws instead.
        return mRoot[key].asString();
    } catch (const Json::Exception& e) {
        LOG_WARN("Json parse failed, %s", e.what());
    }
    return "";
}

int TcpMessage::GetValueInt(const std::string& key)
{
    try {
        // A number beyond 32 bits, or a text such as "5", throws and reads as 0.
        return mRoot[key].asInt();
    } catch (const Json::Exception& e) {
        LOG_WARN("Json parse failed, %s", e.what());
    }
    return 0;
}

int64_t TcpMessage::GetValueInt64(const std::string& key)
{
    try {
        const Json::Value& v = mRoot[key];
        // A missing key is ordinary: 0 without a log line.
        if (v.isNull()) {
            return 0;
        }
        // asInt64 alone would cut 1.5 to 1 and read true as 1; both are turned away here.
        if (!v.isInt64()) {
            LOG_WARN("Json parse failed, %s", "value is not a 64-bit integer");
            return 0;
        }
        return v.asInt64();
    } catch (const Json::Exception& e) {
        LOG_WARN("Json parse failed, %s", e.what());
    }
    return 0;
}

void TcpMsgHandler::HandleMsg(std::shared_ptr<TcpSession> session, TcpMessage& msg, unsigned int id)
{
    std::string type = msg.GetKeyValue("OperType");
    if (type.empty()) {
        return;
    }
    TcpMsgHandleFunc fn = GetMessageHandler(type);
    if (!fn) {
        return;
    }
    // Before the handler answers: whoever hears the answer finds the session already proven.
    if (session) {
        session->MarkProven();
    }
    fn(session, msg, id);
}

std::string WriteJson(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    return Json::writeString(builder, value);
}

}  // namespace Nevra
