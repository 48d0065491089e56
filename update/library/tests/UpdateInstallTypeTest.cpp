// The bounds of the install type that the updater sets up: 1 to 11; 0 and 12 or more install nothing (which
// types prompt is in the flow's table of prompt answers).

#include "update/library/tests/UpdateFlowFixture.h"

namespace {

using namespace updatetest;
using namespace kelo::tamsun;

class InstallTypeTest : public FlowFixture {
protected:
    // Gives the local description another install type, as a published one would have set it.
    void SetLocalType(const std::string& type) {
        std::string xml = ReadFile(Work("Update.xml"));
        size_t from = xml.find("<type>"), to = xml.find("</type>");
        ASSERT_NE(from, std::string::npos) << xml;
        xml.replace(from, to - from, "<type>" + type);
        WriteFile(Work("Update.xml"), xml);
    }
};

TEST_F(InstallTypeTest, TheUpdaterSetsUpAReadyPackageOnlyForTypesOneToEleven) {
    Publish({{"type", "10"}});
    {
        auto job = NewJob();
        Check(*job);
        ASSERT_EQ(job->CheckNewSetup(), 1);
    }
    struct Case {
        const char* type;
        int32_t ready;
    } cases[] = {{"0", 0}, {"12", 0}, {"13", 0}, {"1", 1}, {"9", 1}, {"11", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("type ") + c.type);
        SetLocalType(c.type);
        auto updater = NewJob();
        updater->SetVersion("6.10.360");
        EXPECT_EQ(updater->SetupNewVersion(), c.ready);
        // A type that installs nothing leaves the verified package where it is.
        ASSERT_TRUE(fs::exists(Work("KeloFenwoSetup.run")));
    }
}

}  // namespace
