// What a desktop program sends, as arbitrary bytes in arbitrary reads: a connection's own line framing
// (CAppClient::OnRecvData, never more pending than its buffer) and the fields its dispatch reads.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "connectors/galvo/Galvo.h"

namespace {

class Receiver : public kelo::IRecvClientMsg {
public:
    bool OnRecvClientMsg(const std::string& line, kelo::CAppClient*) override {
        if (line.size() < 7 || line.compare(0, 6, "MsgID=") != 0 || line.size() > kelo::kGalvoMaxLine)
            abort();
        if (line.find("\r\n") != std::string::npos) abort();
        kelo::LineFields fields;
        kelo::SplitLineFields(line, fields);
        for (const char* name : {"User", "IconFile", "AppData"})
            if (kelo::LineFieldDecode(kelo::GetLineField(name, fields)).size() > line.size()) abort();
        return true;
    }
    bool AdmitConnection(kelo::CAppClient*, ino_t) override { return true; }
    void OnConnectionClosing(kelo::CAppClient*) override {}
    void OnConnectionEastablished(kelo::CAppClient*) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider provider(data, size);
    Receiver receiver;
    auto* connection = new kelo::CAppClient;
    connection->SetReceiver(&receiver, 1, ACE_Time_Value::zero);
    while (provider.remaining_bytes() > 0) {
        const std::string read = provider.ConsumeRandomLengthString(kelo::kGalvoReadSize);
        if (!connection->OnRecvData(read.data(), read.size())) break;  // the host closes it
    }
    delete connection;
    return 0;
}
