/*
 * Turns the manager page's JSON text into reply structs. Each parser has ParseJson build a tree
 * and FenwoObject pick out the inner object, then copies members through the small Read helpers,
 * which write only when a member has the expected JSON type. The header has a reader of its own,
 * while the list replies share ParseList and differ in the array name and the lambda that fills
 * one entry. Nothing is kept between calls.
 */
#include "client/net/ManagerReply.h"

#include <json/json.h>

#include <charconv>
#include <climits>
#include <cstring>
#include <memory>

#include "foundation/Encoding.h"

namespace kelo {
namespace {

// Strict reading: with failIfExtra, text after the value, as in "{} x", makes the whole reply
// fail. The reader throws instead of returning false when nesting passes its depth limit, so the
// catch turns that into an ordinary failure.
bool ParseJson(const std::string& text, Json::Value& root) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["allowComments"] = false;
    builder["failIfExtra"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    try {
        return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
    } catch (const std::exception&) {
        return false;
    }
}

// The "Fenwo" object when it is the first member of an object, else null.
const Json::Value* FenwoObject(const Json::Value& root) {
    // The empty test must come before begin(), since an empty object has no first member whose
    // name could be read.
    if (!root.isObject() || root.empty()) return nullptr;
    auto first = root.begin();  // members are kept in byte order of their names
    if (first.name() != "Fenwo" || !first->isObject()) return nullptr;
    // Points into root, so the caller must keep root alive and unchanged while using it.
    // {"a":1,"Fenwo":{}} has already given null, because "F" sorts before "a" but
    // {"A":1,"Fenwo":{}} puts "A" first.
    return &*first;
}

// find() gives null for an absent member and adds nothing to the object. The isString test matters
// because asString would also convert a number to text and would throw on an array or object.
void ReadString(const Json::Value& object, const char* name, std::string& out) {
    const Json::Value* v = object.find(name, name + strlen(name));
    if (v && v->isString()) out = v->asString();
}

void ReadBase64(const Json::Value& object, const char* name, std::string& out) {
    const Json::Value* v = object.find(name, name + strlen(name));
    if (v && v->isString()) out = Base64Decode(v->asString());
}

// An integer of JSON (not a fraction) between 0 and 2147483647.
bool ReadWholeNumber(const Json::Value& object, const char* name, int64_t& out) {
    const Json::Value* v = object.find(name, name + strlen(name));
    if (!v || (v->type() != Json::intValue && v->type() != Json::uintValue)) return false;
    // Each type is compared in its own signedness. A huge unsigned value is refused here, before
    // asLargestInt below could throw on it.
    if (v->type() == Json::intValue ? (v->asLargestInt() < 0 || v->asLargestInt() > INT32_MAX)
                                    : v->asLargestUInt() > INT32_MAX)
        return false;
    int64_t n = v->asLargestInt();
    out = n;
    return true;
}

// A string holding a decimal number; `garbled` when the string holds anything else (error codes use -1,
// so that a garbled code never reads as success).
void ReadDecimalText(const Json::Value& object, const char* name, int32_t& out, int32_t garbled) {
    const Json::Value* v = object.find(name, name + strlen(name));
    if (!v || !v->isString()) return;
    std::string s = v->asString();
    const char* begin = s.data();
    // from_chars accepts a leading '-' but not '+', so the plus is stepped over by hand: "+5"
    // gives 5.
    if (!s.empty() && s[0] == '+') ++begin;
    int32_t n = 0;
    auto [end, ec] = std::from_chars(begin, s.data() + s.size(), n);
    // The number must use up the whole string: "12" gives 12, while "12x", an empty string and
    // "99999999999", which overflows int32_t, all give the garbled value.
    out = (ec == std::errc() && end == s.data() + s.size() && begin != end) ? n : garbled;
}

template <class Entry>
void ReadCommon(const Json::Value& fenwo, ManagerListReply<Entry>& reply) {
    ReadString(fenwo, "version", reply.version);
    ReadString(fenwo, "cmd", reply.cmd);
    ReadString(fenwo, "uid", reply.uid);
    int64_t t = 0;
    if (ReadWholeNumber(fenwo, "updatetime", t)) reply.updatetime = std::to_string(t);
}

// The result tells only whether the text was JSON: a missing inner object or array still gives 1
// with no items, and an "error" member beside the array is not looked at. Items are appended
// without clearing, so a reply struct used twice keeps its earlier entries.
template <class Entry, class ReadEntry>
int ParseList(const std::string& text, ManagerListReply<Entry>& reply, const char* arrayName,
              ReadEntry readEntry) {
    Json::Value root;
    if (!ParseJson(text, root)) return 0;
    const Json::Value* fenwo = FenwoObject(root);
    if (!fenwo) return 1;
    ReadCommon(*fenwo, reply);
    const Json::Value* array = fenwo->find(arrayName, arrayName + strlen(arrayName));
    if (array && array->isArray()) {
        for (const Json::Value& entry : *array) {
            if (!entry.isObject()) continue;
            // A fresh value-initialised item for each entry, so a member missing from one entry
            // shows its default and not the previous entry's value.
            Entry item{};
            readEntry(entry, item);
            reply.items.push_back(std::move(item));
        }
    }
    return 1;
}

}  // namespace

// The result comes from header.error after reading, and a reply without a string "error" leaves
// that field alone. Pass a fresh header, or an error left from an earlier reply decides the
// result.
int ParseManagerReplyHeader(const std::string& text, ManagerReplyHeader& header) {
    Json::Value root;
    if (!ParseJson(text, root)) return 0;
    if (const Json::Value* fenwo = FenwoObject(root)) {
        ReadString(*fenwo, "version", header.version);
        ReadString(*fenwo, "cmd", header.cmd);
        ReadString(*fenwo, "uid", header.uid);
        int64_t n = 0;
        if (ReadWholeNumber(*fenwo, "updatetime", n)) header.updatetime = std::to_string(n);
        ReadDecimalText(*fenwo, "error", header.error, -1);
        ReadString(*fenwo, "reason", header.reason);
        ReadString(*fenwo, "config", header.config);
        ReadBase64(*fenwo, "tgc", header.tgc);
        // The cast cannot lose anything, because ReadWholeNumber accepts nothing above INT32_MAX.
        if (ReadWholeNumber(*fenwo, "hasUpgrade", n)) header.hasUpgrade = static_cast<int32_t>(n);
    }
    return header.error == 0 ? 1 : 0;
}

int ParseWidgetListReply(const std::string& text, WidgetListReply& reply) {
    return ParseList(text, reply, "widgets", [](const Json::Value& e, WidgetDetailItem& item) {
        ReadString(e, "wid", item.wid);
        ReadString(e, "version", item.version);
        ReadString(e, "detail", item.detail);
        ReadString(e, "public_date", item.publicDate);
        ReadString(e, "thumbimage", item.thumbImage);
        ReadString(e, "patch", item.patch);
        ReadDecimalText(e, "type", item.type, 0);
    });
}

int ParseWidgetContextReply(const std::string& text, WidgetContextReply& reply) {
    return ParseList(text, reply, "widgets", [](const Json::Value& e, WidgetContextItem& item) {
        ReadString(e, "wid", item.wid);
        ReadString(e, "context", item.context);
    });
}

int ParseMessageReply(const std::string& text, MessageReply& reply) {
    return ParseList(text, reply, "messages",
                     [](const Json::Value& e, std::pair<std::string, std::string>& item) {
                         ReadString(e, "type", item.first);
                         ReadBase64(e, "context", item.second);
                     });
}

int ParseWidgetErrorReply(const std::string& text, WidgetErrorReply& reply) {
    return ParseList(text, reply, "widgets", [](const Json::Value& e, WidgetErrorItem& item) {
        ReadString(e, "wid", item.wid);
        // An error here belongs to one widget and does not change the function's result, so
        // callers must look at each item.
        ReadDecimalText(e, "error", item.error, -1);
        ReadString(e, "reason", item.reason);
    });
}

bool IsManagerReply(const std::string& text) {
    Json::Value root;
    // Needed besides the header parse, which returns 1 for JSON such as [] because its error field
    // simply stays 0.
    if (!ParseJson(text, root) || !FenwoObject(root)) return false;
    ManagerReplyHeader header;
    return ParseManagerReplyHeader(text, header) == 1;
}

}  // namespace kelo
