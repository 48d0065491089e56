// The manager page's reply readers on arbitrary text: they must neither crash nor disagree about
// whether the text is JSON.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/net/ManagerReply.h"
#include "client/net/WidgetUpdateManager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    kelo::ManagerReplyHeader header;
    int headerResult = kelo::ParseManagerReplyHeader(text, header);
    kelo::WidgetListReply list;
    int json = kelo::ParseWidgetListReply(text, list);
    kelo::WidgetContextReply context;
    kelo::MessageReply messages;
    kelo::WidgetErrorReply errors;
    if (kelo::ParseWidgetContextReply(text, context) != json ||
        kelo::ParseMessageReply(text, messages) != json || kelo::ParseWidgetErrorReply(text, errors) != json)
        abort();
    if (headerResult == 1 && json != 1) abort();
    if (kelo::IsManagerReply(text) && headerResult != 1) abort();
    // A query value never carries a byte that ends or starts a field.
    std::string value = kelo::QueryValue(text);
    if (value.find_first_of("&=#?+ ,") != std::string::npos) abort();
    return 0;
}
