#pragma once
// The manager page's JSON replies and their readers. A reply is an object whose first member (in byte
// order of the names) is the object "Fenwo"; only that object is read. Members of the wrong JSON type
// leave their field as it was; array entries that are not objects are skipped.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kelo {

struct ManagerReplyHeader {
    std::string version;
    std::string cmd;
    std::string uid;
    int32_t error = 0;  // a text that is not a decimal number reads as -1
    std::string updatetime = "0";
    std::string reason;
    std::string config;
    std::string tgc;  // decoded from Base64
    int32_t hasUpgrade = 0;
};

// cmd=get
struct WidgetDetailItem {
    std::string wid;
    std::string version;
    std::string detail;
    std::string publicDate;
    std::string thumbImage;
    std::string patch;
    int32_t type = 0;
};

// cmd=query
struct WidgetContextItem {
    std::string wid;
    std::string context;
};

// cmd=delete
struct WidgetErrorItem {
    std::string wid;
    int32_t error = 0;  // a text that is not a decimal number reads as -1
    std::string reason;
};

template <class Entry>
struct ManagerListReply {
    std::string version;
    std::string cmd;
    std::string uid;
    std::string updatetime = "0";
    std::vector<Entry> items;
};

using WidgetListReply = ManagerListReply<WidgetDetailItem>;
using WidgetContextReply = ManagerListReply<WidgetContextItem>;
using WidgetErrorReply = ManagerListReply<WidgetErrorItem>;
// (type, context decoded from Base64)
using MessageReply = ManagerListReply<std::pair<std::string, std::string>>;

// 1 when the text is JSON and error is 0 after reading, else 0.
int ParseManagerReplyHeader(const std::string& text, ManagerReplyHeader& header);
// 1 when the text is JSON, else 0; entries are appended in array order.
int ParseWidgetListReply(const std::string& text, WidgetListReply& reply);
int ParseWidgetContextReply(const std::string& text, WidgetContextReply& reply);
int ParseMessageReply(const std::string& text, MessageReply& reply);
int ParseWidgetErrorReply(const std::string& text, WidgetErrorReply& reply);

// True only for a reply that holds the "Fenwo" object and whose header reports no error: the readers
// above accept any JSON, so a caller that acts on what is missing from a reply asks this first.
bool IsManagerReply(const std::string& text);

}  // namespace kelo
