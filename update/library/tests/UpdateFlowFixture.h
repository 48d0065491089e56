#pragma once
// A job run through the whole flow against the update-host peer, for the tests that look at one step of
// it: the job starts as the library's load and SetPrjCode leave it, the check runs as the client starts it,
// and the prompt and the message boxes are recorded (with the message's icon) or hooked by the test.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "update/library/tests/UpdateTestSupport.h"

namespace updatetest {

// A TestJob whose prompt can run a step of the test before it answers, and whose message boxes are kept with
// their icon.
class HookedJob : public TestJob {
public:
    using TestJob::TestJob;

    struct Message {
        std::string text;
        bool errorIcon;
        bool operator==(const Message&) const = default;
    };
    std::vector<Message> shown;
    std::function<void()> duringPrompt;

protected:
    int32_t ShowUpdatePrompt(const std::string& notes, int32_t type, int32_t productCode) override {
        if (duringPrompt) duringPrompt();
        return TestJob::ShowUpdatePrompt(notes, type, productCode);
    }
    void ShowMessage(const std::string& text, bool errorIcon) override {
        shown.push_back({text, errorIcon});
        TestJob::ShowMessage(text, errorIcon);
    }
};

inline std::ostream& operator<<(std::ostream& out, const HookedJob::Message& message) {
    return out << message.text << (message.errorIcon ? " (error icon)" : "");
}

class FlowFixture : public UpdateFixture {
protected:
    static constexpr const char* kPackagePath = "/download/Fenwo2/KeloFenwoSetup.run";

    void SetUp() override {
        UpdateFixture::SetUp();
        m_package = Installer(Path("installer.log"), 0);
        m_host->PutFile(kPackagePath, m_package);
    }

    // The job as the client has it: loaded, then product 4.
    std::unique_ptr<HookedJob> NewJob(const std::string& exeFolder = {}) {
        auto job = std::make_unique<HookedJob>(exeFolder.empty() ? InstallFolder() : exeFolder);
        job->OnLoad();
        job->SetPrjCode(4);
        return job;
    }

    // Starts the check as the client does and runs the flow until both timers have stopped.
    int32_t Check(kelo::tamsun::CUpdateJob& job, int32_t build = 361) {
        int32_t result = job.CheckUpdate(&build, "6.10.360", 4);
        EXPECT_TRUE(Pump([&] { return !job.DescriptionTimerRunning() && !job.PackageTimerRunning(); }));
        return result;
    }

    // The updater stand-in's arguments, once it ran.
    std::string Updater() {
        Pump([&] { return fs::exists(Path("zentor.log")); });
        return ReadFile(Path("zentor.log"));
    }

    // Starts afresh: no work folder, nothing recorded, nothing logged by the host.
    void Reset() {
        AnsweredLog();  // nothing of the last case still on its way into the log
        fs::remove_all(m_root / "data");
        fs::remove(Path("zentor.log"));
        fs::remove(Path("installer.log"));
        fs::remove(m_host->Root() / "requests.log");
    }

    std::string Work(const std::string& name) const { return WorkFolder() + name; }

    std::string m_package;
};

}  // namespace updatetest
