// The update flow against the update-host peer, run by a job whose program folder is a folder of the test:
// the check, the description, the package whole or in parts, verification by digest and signature, the
// prompt's answers, the updater's start, and the setup steps the updater runs; and what neither a hostile
// update host nor another user of the machine can make it do.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdlib>
#include <ctime>
#include <functional>

#include "update/library/UpdateDownloader.h"
#include "update/library/UpdateSignature.h"
#include "update/library/tests/UpdateFlowFixture.h"

namespace {

using namespace updatetest;
using namespace kelo::tamsun;

// Runs the base setup, then lengthens the package it made and stores it again under the same path.
// The second PutFile is needed because the base has already given the host the short package;
// without it the host would serve bytes that differ from m_package, which the tests compare
// against.
class FlowTest : public FlowFixture {
protected:
    void SetUp() override {
        FlowFixture::SetUp();
        m_package += "# " + std::string(100000, 'p') + "\n";  // big enough to be interrupted
        m_host->PutFile(kPackagePath, m_package);
    }
};

// The plain path from start to end, and the reference for the tests below: the description is
// asked for once, then the package once and in full (range=-), then comes one prompt and the
// updater.
TEST_F(FlowTest, AFreshCheckFetchesVerifiesPromptsAndStartsTheUpdater) {
    Publish();
    auto job = NewJob();
    // Check returns what CheckUpdate returned, here 1 because a check was started. By then both
    // timers have stopped, so the expectations below look at a finished flow.
    EXPECT_EQ(Check(*job), 1);
    EXPECT_EQ(Requests("GET /download/Fenwo2/Update.xml range=- status=200"), 1) << AnsweredLog();
    EXPECT_EQ(Requests("GET /download/Fenwo2/KeloFenwoSetup.run range=- status=200"), 1);
    ASSERT_EQ(job->prompts.size(), 1u);
    EXPECT_EQ(job->prompts[0].notes, "主版本升级");
    EXPECT_EQ(job->prompts[0].type, 2);
    EXPECT_EQ(Updater(), "install\n4\n6.10.360\n");
    // Status 1 marks a verified package that waits for its setup. The type was published as 2 and
    // is stored as 10 after the prompt, and a description of type 10 does not prompt, as the table
    // of the next test shows.
    EXPECT_EQ(job->LocalDescription().update_status, "1");
    EXPECT_EQ(job->LocalDescription().type, "10");
    EXPECT_TRUE(ReadFile(Work("KeloFenwoSetup.run")) == m_package);
    EXPECT_TRUE(fs::is_empty(Work("Temp")));
    // The work folder is the user's alone.
    struct stat st {};
    ASSERT_EQ(stat(WorkFolder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(job->messages.empty());
}

// Runs one full flow for each install type. The type picks the updater's first argument and
// whether the prompt appears; the answer matters for type 2 but not for types 1 and 4. The stored
// type becomes 10 after a prompt, except for type 4, which stays 4.
TEST_F(FlowTest, ThePromptsAnswerAndTheInstallTypeDecideWhatStarts) {
    struct Case {
        const char* type;
        int32_t answer;
        size_t prompts;
        const char* updater;  // its first argument, empty when it is not started
        const char* typeAfter;
    } cases[] = {
        {"2", kPromptNow, 1, "install", "10"},
        {"2", kPromptLater, 1, "", "10"},
        {"1", kPromptLater, 1, "install", "10"},       // forced: the prompt offers no choice
        {"4", kPromptLater, 1, "installnoexit", "4"},  // whatever the answer
        {"10", kPromptNow, 0, "", "10"},
        {"11", kPromptNow, 0, "", "11"},
        {"9", kPromptNow, 1, "install", "10"},  // the last type that prompts
        {"12", kPromptNow, 0, "", "12"},        // from 12 on nothing starts
        {"13", kPromptNow, 0, "", "13"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("type ") + c.type);
        // Without this the second case would find the first one's verified package, status 1, in
        // the work folder, and its check would ask the host for nothing.
        Reset();
        Publish({{"type", c.type}});
        auto job = NewJob();
        job->answer = c.answer;
        Check(*job);
        EXPECT_EQ(job->prompts.size(), c.prompts);
        // Updater() waits for the log to appear, so it suits the cases that expect a start. For
        // the others the absence of the file is tested directly, without waiting.
        if (*c.updater)
            EXPECT_EQ(Updater(), std::string(c.updater) + "\n4\n6.10.360\n");
        else
            EXPECT_FALSE(fs::exists(Path("zentor.log")));
        EXPECT_EQ(job->LocalDescription().type, c.typeAfter);
        EXPECT_EQ(job->LocalDescription().update_status, "1");
    }
}

// The note is picked by the hint whose patchfrom equals the installed patch level, not by the
// order of the hints; when none fits, a default text is shown. The first case also spells its line
// break as backslashes and an n inside the hint, and the prompt must receive a real line break.
TEST_F(FlowTest, APatchShowsTheNoteForTheInstalledPatch) {
    // The patch has the same bytes as the full setup, so the name in the request log is what tells
    // which of the two was fetched.
    m_host->PutFile("/download/Fenwo2/KeloFenwoPatch.run", m_package);
    struct Case {
        const char* installed;  // the patch level the product's seed names; null: none, so 0
        const char* hints;
        const char* notes;
    } cases[] = {
        {nullptr,
         R"([{"patchfrom": "1", "patchto": "3", "content": "other"},
             {"patchfrom": "0", "patchto": "3", "content": "first line\\nsecond line"}])",
         "first line\nsecond line"},
        {nullptr, R"([{"patchfrom": "2", "patchto": "3", "content": "not for us"}])", "发现新的升级包"},
        // The download makes the local description anew with patch 0; the note is still the installed one's.
        {"2",
         R"([{"patchfrom": "0", "patchto": "3", "content": "from 0"},
             {"patchfrom": "2", "patchto": "3", "content": "from 2"}])",
         "from 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.notes);
        Reset();
        // Reset clears the work folder but not the install folder, so a seed has to be removed
        // here or it would carry its patch level into a case that expects level 0.
        fs::remove_all(Install("Update"));
        if (c.installed) {
            fs::create_directories(Install("Update"));
            WriteFile(Install("Update/Update.xml"),
                      "<?xml version=\"1.0\"?><update><update_code>360</update_code><module>4</module>"
                      "<type>2</type><main_ver>6.10</main_ver><patch_ver>" +
                          std::string(c.installed) +
                          "</patch_ver><update_status>0</update_status><mainfile>m</mainfile>"
                          "<patchfile>p</patchfile><localfile>KeloFenwoPatch.run</localfile>"
                          "<down_retry>0</down_retry></update>");
        }
        // The announced main version equals the 6.10 of the running 6.10.360 and the patch level
        // is higher, for example 0 to 3. That makes the job fetch the patch; a higher main version
        // makes it fetch the full setup, as in the first test.
        Publish({{"main_ver", "6.10"}, {"patch_ver", "3"}}, c.hints);
        auto job = NewJob();
        Check(*job);
        EXPECT_EQ(Requests("KeloFenwoPatch.run range=- status=200"), 1) << AnsweredLog();
        ASSERT_EQ(job->prompts.size(), 1u);
        EXPECT_EQ(job->prompts[0].notes, c.notes);
        EXPECT_EQ(Updater(), "install\n4\n6.10.360\n");
    }
}

// The description names just the first part, ending in 1-3; the job works out 2-3 and 3-3 from
// that ending and fetches them in turn. The joined file has to pass the same verification as a
// package fetched whole, or the updater would not start.
TEST_F(FlowTest, APackageInPartsIsJoinedInOrder) {
    // Two parts of 40000 bytes and a rest of more than 20000, so a wrong order or a lost part
    // changes the result.
    std::string parts[] = {m_package.substr(0, 40000), m_package.substr(40000, 40000),
                           m_package.substr(80000)};
    for (int k = 1; k <= 3; ++k)
        m_host->PutFile(std::string(kPackagePath) + std::to_string(k) + "-3", parts[k - 1]);
    Publish({{"mainfile", m_host->Url(std::string(kPackagePath) + "1-3")}});
    auto job = NewJob();
    Check(*job);
    std::string log = AnsweredLog();
    size_t first = log.find("KeloFenwoSetup.run1-3 range=- status=200");
    size_t second = log.find("KeloFenwoSetup.run2-3 range=- status=200");
    size_t third = log.find("KeloFenwoSetup.run3-3 range=- status=200");
    // Just the third position needs its own test against npos. npos is the largest size_t, so a
    // missing first or second part makes one of the comparisons below fail by itself.
    ASSERT_NE(third, std::string::npos) << log;
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
    EXPECT_TRUE(ReadFile(Work("KeloFenwoSetup.run")) == m_package);
    EXPECT_TRUE(fs::is_empty(Work("Temp")));
    EXPECT_EQ(Updater(), "install\n4\n6.10.360\n");
}

// Calls JoinParts directly on files laid out by hand, without the host. All three parts must carry
// the same day; one older part is enough to refuse the join, and then no package file is made.
TEST_F(FlowTest, APartFromAnotherDayIsNotJoined) {
    std::string parts[] = {"one", "two", "three"};
    for (bool stale : {true, false}) {
        SCOPED_TRACE(stale ? "stale part" : "same day");
        Reset();
        fs::create_directories(Work("Temp"));
        for (int k = 1; k <= 3; ++k)
            WriteFile(Work("Temp/KeloFenwoSetup.run" + std::to_string(k) + "-3"), parts[k - 1]);
        if (stale) {
            // Two full days, 172800 seconds, put the middle part on another date whatever the time
            // of day the test runs at.
            utimbuf twoDaysAgo{time(nullptr) - 2 * 86400, time(nullptr) - 2 * 86400};
            utime(Work("Temp/KeloFenwoSetup.run2-3").c_str(), &twoDaysAgo);
        }
        // Update.bk holds the description as published, naming part 1-3, while Update.xml is the
        // job's local copy. The join needs both in the state a finished download would leave.
        WriteFile(
            Work("Update.bk"),
            "<?xml version=\"1.0\"?><update><update_code>361</update_code><module>4</module><type>2</type>"
            "<main_ver>6.11</main_ver><patch_ver>0</patch_ver><update_status>0</update_status>"
            "<mainfile>http://h/d/KeloFenwoSetup.run1-3</mainfile><patchfile>http://h/d/p.run</patchfile>"
            "<localfile>KeloFenwoSetup.run</localfile><down_retry>0</down_retry></update>");
        // The local copy records the last part as its target, as the download leaves it.
        std::string local = ReadFile(Work("Update.bk"));
        // Inserted in front of the closing tag so that the copy differs from Update.bk in this one
        // element and stays well formed.
        local.insert(local.find("</update>"), "<targetfile>http://h/d/KeloFenwoSetup.run3-3</targetfile>");
        WriteFile(Work("Update.xml"), local);
        auto job = NewJob();
        // No check runs here, and it is the check that is otherwise given the running version, so
        // the test sets it itself.
        job->SetVersion("6.10.360");
        EXPECT_EQ(job->JoinParts("KeloFenwoSetup.run"), !stale);
        if (stale) {
            EXPECT_FALSE(fs::exists(Work("KeloFenwoSetup.run")));
        } else {
            EXPECT_EQ(ReadFile(Work("KeloFenwoSetup.run")), "onetwothree");
            EXPECT_TRUE(fs::is_empty(Work("Temp")));
        }
    }
}

// Each case spoils one thing about an otherwise good package. The outcome must be the same for all
// of them: no prompt, no updater, and the package removed together with both descriptions, so that
// the next check starts from nothing.
TEST_F(FlowTest, APackageThatFailsItsDigestOrSignatureRunsNothingAndIsCleared) {
    std::string otherKey = MakeSigningKey(Path("other.pem"));
    struct Case {
        const char* name;
        Fields fields;
        bool sign;
    } cases[] = {
        {"wrong digest", {{"mainfile_md5", std::string(32, '0')}}, true},
        {"digest in lower case", {}, true},  // filled in below
        {"wrong body", {{"mainfile", m_host->Url(kPackagePath, "wrong")}}, true},
        {"unsigned", {}, false},
        {"signed by another key", {}, true},
        {"signature for another version", {}, true},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        std::string name = c.name;
        // The digest is the right one for these bytes, but its letters are in lower case. The
        // comparison is exact, so this is refused like a wrong digest.
        if (name == "digest in lower case") {
            std::string md5;
            std::string sha;
            WriteFile(Path("pkg"), m_package);
            kelo::tamsun::DigestFile(Path("pkg"), md5, sha);
            // Only the MD5 is changed and published; the second digest is there because DigestFile
            // fills both.
            for (char& ch : md5) ch = static_cast<char>(tolower(ch));
            c.fields = {{"mainfile_md5", md5}};
        }
        // The key's path in the host's description file is exchanged after Publish wrote it, so
        // the host signs with the other key while the job's settings still name the first one.
        if (name == "signed by another key") {
            Publish(c.fields, "[]", c.sign);
            std::string json = ReadFile((m_host->Root() / "description.json").string());
            json.replace(json.find(Path("key.pem")), Path("key.pem").size(), Path("other.pem"));
            m_host->SetDescription(json);
        } else if (name == "signature for another version") {
            // A genuine signature of the same bytes, moved into a description that announces 6.12.
            Publish();
            std::string sig;
            {
                // Fetches the published description with a bare downloader instead of a job, so
                // the work folder stays empty and the job below starts afresh.
                CUpdateDownloader fetch;
                UpdateDownloadTask task;
                task.isFullUrl = 1;
                SetTaskText(task.url, m_host->Url("/download/Fenwo2/Update.xml"));
                SetTaskText(task.localPath, Path("published.xml"));
                fetch.AddTask(task);
                fetch.Start();
                // Waits for failure as well as success, so a broken download ends the wait at once
                // instead of using up the whole timeout.
                Pump([&] { return fetch.IsDescriptionDone() || fetch.IsIncomplete(); });
                fetch.Stop();
                std::string text = ReadFile(Path("published.xml"));
                // 14 is the length of the opening tag itself, so the cut starts at the first
                // character of the signature and ends before the closing tag.
                size_t at = text.find("<mainfile_sig>") + 14;
                sig = text.substr(at, text.find("</mainfile_sig>") - at);
            }
            // The signature fits the package's bytes but was made for the version announced
            // before. It must fail because the signature covers the announced version too, not
            // just the file.
            Publish({{"main_ver", "6.12"}, {"mainfile_sig", sig}});
        } else {
            Publish(c.fields, "[]", c.sign);
        }
        auto job = NewJob();
        Check(*job);
        // Counts requests for the package whatever their status. Exactly one means that a package
        // which fails its verification is not fetched again, unlike a download that fails.
        EXPECT_EQ(Requests("KeloFenwoSetup.run"), 1) << AnsweredLog();
        EXPECT_TRUE(job->prompts.empty());
        EXPECT_FALSE(fs::exists(Path("zentor.log")));
        EXPECT_FALSE(fs::exists(Work("KeloFenwoSetup.run")));
        EXPECT_FALSE(fs::exists(Work("Update.xml")));
        EXPECT_FALSE(fs::exists(Work("Update.bk")));
    }
    // Without the publisher's key configured nothing verifies.
    Reset();
    WriteSettings({});
    // The new file holds the host's address and no key. The package published below is properly
    // signed, so its refusal shows that a missing key counts as a failed verification and not as
    // permission to skip it.
    WriteFile(Path("settings.conf"), "UpdateHost=" + m_host->Host() + "\n");
    // The file was changed behind the settings already loaded, so they have to be read again
    // before the job uses them.
    kelo::Settings::Reload();
    Publish();
    auto job = NewJob();
    Check(*job);
    EXPECT_TRUE(job->prompts.empty());
    EXPECT_FALSE(fs::exists(Work("KeloFenwoSetup.run")));
}

// One first attempt and four retries make five requests. The retry counter stands at 5 when the
// job gives up.
TEST_F(FlowTest, FailedDownloadsAreRetriedFourTimesAtMost) {
    Publish({{"mainfile", m_host->Url(kPackagePath, "404")}});
    auto job = NewJob();
    int32_t build = 361;
    job->CheckUpdate(&build, "6.10.360", 4);
    // Waits for the counter as well as the timer, so the requests are counted after the last
    // attempt and not somewhere between two of them.
    ASSERT_TRUE(Pump([&] { return job->PackageRetries() == 5 && !job->PackageTimerRunning(); }));
    EXPECT_EQ(Requests("/_/404" + std::string(kPackagePath)), 5) << AnsweredLog();
    EXPECT_TRUE(job->prompts.empty());
}

// The host breaks off the first answer after 30000 bytes. Those are offsets 0 to 29999, so the
// second request has to begin at offset 30000 and bring the remaining size minus 30000. The final
// comparison of the whole file would show a gap or an overlap at the seam.
TEST_F(FlowTest, AnInterruptedDownloadResumesWithTheMissingBytes) {
    Publish({{"mainfile", m_host->Url(kPackagePath, "dropfirst30000")}});
    auto job = NewJob();
    Check(*job);
    EXPECT_EQ(Requests("range=- status=200 sent=30000"), 1) << AnsweredLog();
    EXPECT_EQ(Requests("range=bytes=30000- status=206 sent=" + std::to_string(m_package.size() - 30000)), 1)
        << AnsweredLog();
    EXPECT_EQ(job->prompts.size(), 1u);
    EXPECT_TRUE(ReadFile(Work("KeloFenwoSetup.run")) == m_package);
}

TEST_F(FlowTest, NamesFromTheDescriptionBecomePathsOnlyAsPlainNames) {
    // Nor as one of the job's own files: a package must not replace what is recorded as installed.
    for (const char* localfile : {"../escaped.run", "sub/escaped.run", "..", "a\\b.run", "Installed.xml",
                                  "Update.xml", "Update.bk"}) {
        SCOPED_TRACE(localfile);
        Reset();
        Publish({{"localfile", localfile}});
        auto job = NewJob();
        Check(*job);
        // The name is refused before the package is asked for, so zero requests are expected and
        // not just a missing file.
        EXPECT_EQ(Requests("KeloFenwoSetup.run"), 0) << AnsweredLog();
        EXPECT_TRUE(job->prompts.empty());
        EXPECT_FALSE(fs::exists(m_root / "data" / "Kelo" / "escaped.run"));
        // Counted from Temp, a name starting with ../ would land in the work folder itself, so
        // that place is looked at too.
        EXPECT_FALSE(fs::exists(Work("Temp/../escaped.run")));
    }
}

// Walks one work folder through several starts of the client. Each job lives in its own block, so
// the next one has to take its state from the files on disk and not from the job before it.
TEST_F(FlowTest, TheStatusOfTheLocalDescriptionDecidesWhatACheckDoes) {
    // A verified package waits: nothing is asked for.
    Publish({{"type", "10"}});
    {
        auto job = NewJob();
        Check(*job);
        ASSERT_EQ(job->LocalDescription().update_status, "1");
    }
    // AnsweredLog is called first so that entries still on their way are written before the file
    // is removed; otherwise a late one would be counted against the next check.
    AnsweredLog();
    fs::remove(m_host->Root() / "requests.log");
    {
        auto job = NewJob();
        EXPECT_EQ(Check(*job), 0);
        EXPECT_EQ(AnsweredLog(), "");
    }
    // A pending download of the announced build resumes its target without fetching the description.
    {
        std::string xml = ReadFile(Work("Update.xml"));
        // 32 is the length of the whole element, 15 for the opening tag, 1 for the digit and 16
        // for the closing tag. Status 2 stands for a download still pending.
        xml.replace(xml.find("<update_status>1</update_status>"), 32, "<update_status>2</update_status>");
        WriteFile(Work("Update.xml"), xml);
        // With the package gone and nothing of it in Temp, the resumed download has to fetch it in
        // full, which is why range=- is expected below.
        fs::remove(Work("KeloFenwoSetup.run"));
        auto job = NewJob();
        EXPECT_EQ(Check(*job), 1);
        EXPECT_EQ(Requests("Update.xml"), 0) << AnsweredLog();
        EXPECT_EQ(Requests("KeloFenwoSetup.run range=- status=200"), 1);
        EXPECT_EQ(job->LocalDescription().update_status, "1");
    }
    // A higher build than the published one fetches the description again.
    {
        std::string xml = ReadFile(Work("Update.xml"));
        xml.replace(xml.find("<update_status>1</update_status>"), 32, "<update_status>2</update_status>");
        WriteFile(Work("Update.xml"), xml);
        AnsweredLog();
        fs::remove(m_host->Root() / "requests.log");
        auto job = NewJob();
        // The local description records build 361. The client now reports 362, which makes the
        // local copy out of date although its download is still pending.
        Check(*job, 362);
        EXPECT_EQ(Requests("Update.xml range=- status=200"), 1) << AnsweredLog();
    }
    // A description of another product is dropped; an older version empties the work folder.
    struct Case {
        Fields fields;
    } cases[] = {{{{"module", "5"}}}, {{{"main_ver", "6.9"}}}};
    for (const Case& c : cases) {
        Reset();
        Publish(c.fields);
        auto job = NewJob();
        Check(*job, 1);  // a fresh installation: local update_code 0 is older than build 1
        EXPECT_EQ(Requests("Update.xml range=- status=200"), 1) << AnsweredLog();
        EXPECT_EQ(Requests("KeloFenwoSetup.run"), 0);
        EXPECT_FALSE(fs::exists(Work("Update.xml")));
        EXPECT_FALSE(fs::exists(Work("Update.bk")));
    }
}

// Follows a package from the check to the setup steps, which are called here in the order the
// updater needs: CheckNewSetup, SetupNewVersion, InstallFile. Attempts are counted in down_retry
// on disk, so the count outlasts the process.
TEST_F(FlowTest, TheUpdaterSetsUpOnlyAVerifiedPackageAndCountsItsAttempts) {
    Publish();
    {
        auto job = NewJob();
        Check(*job);
        ASSERT_EQ(Updater(), "install\n4\n6.10.360\n");
    }
    // The updater's own job: a fresh load of the library in the same install folder.
    auto updater = NewJob();
    // The updater's job makes no check of its own; the version reaches it as an argument, the
    // third one in the log above.
    updater->SetVersion("6.10.360");
    EXPECT_EQ(updater->CheckNewSetup(), 1);
    EXPECT_EQ(updater->SetupNewVersion(), 1);
    EXPECT_EQ(updater->InstallFile(1), 1);
    // An installer of this kind is not waited for, so InstallFile may return before the log
    // exists.
    ASSERT_TRUE(Pump([&] { return fs::exists(Path("installer.log")); }));
    EXPECT_EQ(ReadFile(Path("installer.log")), "fullpath=" + InstallFolder() + "\n");
    EXPECT_NE(ReadFile(Work("Update.xml")).find("<down_retry>1</down_retry>"), std::string::npos);
    EXPECT_EQ(updater->InstallFile(0), 1);  // the second attempt, without running
    EXPECT_NE(ReadFile(Work("Update.xml")).find("<down_retry>2</down_retry>"), std::string::npos);
    // The third attempt gives the package up.
    fs::remove(Path("installer.log"));
    // down_retry stands at 2 by now, one from the run and one from the call without a run. The
    // call returns 0 and deletes the package instead of trying again.
    EXPECT_EQ(updater->InstallFile(1), 0);
    EXPECT_FALSE(fs::exists(Work("KeloFenwoSetup.run")));
    EXPECT_FALSE(fs::exists(Path("installer.log")));
}

// The check's result, status 1, is not relied on later: InstallFile looks at the package again
// right before running it. Both cases keep the status and change just the file behind it.
TEST_F(FlowTest, APackageChangedAfterItsCheckIsNotRun) {
    struct Case {
        const char* name;
        std::function<void()> change;
    } cases[] = {
        {"changed bytes",
         [&] {
             std::string changed = ReadFile(Work("KeloFenwoSetup.run"));
             // The last byte is the newline, so this turns the final p of the padding into a q. It
             // sits in a comment line and would not alter what the script does; the verification
             // alone can notice it.
             changed[changed.size() - 2] = 'q';
             WriteFile(Work("KeloFenwoSetup.run"), changed);
         }},
        // The same bytes, but behind a link that could be pointed elsewhere once they are checked.
        {"a link to the same bytes",
         [&] {
             fs::copy_file(Work("KeloFenwoSetup.run"), Path("elsewhere.run"));
             fs::remove(Work("KeloFenwoSetup.run"));
             fs::create_symlink(Path("elsewhere.run"), Work("KeloFenwoSetup.run"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        // copy_file fails when its target exists, so a copy left from an earlier case has to go
        // first.
        fs::remove(Path("elsewhere.run"));
        Publish();
        {
            auto job = NewJob();
            Check(*job);
            ASSERT_EQ(job->LocalDescription().update_status, "1");
        }
        c.change();
        auto updater = NewJob();
        updater->SetVersion("6.10.360");
        // Called without SetupNewVersion before it, to show that InstallFile verifies by itself.
        // It also clears the package, so the next step finds nothing to set up.
        EXPECT_EQ(updater->InstallFile(1), 0);
        EXPECT_EQ(updater->SetupNewVersion(), 0);
        EXPECT_FALSE(fs::exists(Path("installer.log")));
        // exists() follows links and reports false for one whose target is gone, so a link left
        // behind has to be tested for separately.
        EXPECT_FALSE(fs::is_symlink(Work("KeloFenwoSetup.run")) || fs::exists(Work("KeloFenwoSetup.run")));
    }
}

// Type 11 runs without a prompt and without starting the updater. The installer's exit code
// decides the recorded status: 3 leaves it at 1, so the package still waits, and 0 sets it to 0.
TEST_F(FlowTest, ASilentInstallationIsCompleteOnlyAfterItsInstallerSucceeded) {
    for (int exitCode : {3, 0}) {
        SCOPED_TRACE(exitCode);
        Reset();
        // The exit code is part of the script, so each round has different bytes and must be
        // stored and published again for digest and signature to fit.
        m_package = Installer(Path("installer.log"), exitCode);
        m_host->PutFile(kPackagePath, m_package);
        Publish({{"type", "11"}});
        {
            auto job = NewJob();
            Check(*job);
            EXPECT_TRUE(job->prompts.empty());
            EXPECT_FALSE(fs::exists(Path("zentor.log")));
        }
        auto updater = NewJob();
        updater->SetVersion("6.10.360");
        ASSERT_EQ(updater->SetupNewVersion(), 1);
        // The result is 1 for both exit codes: it says that the installer was run, while the
        // status in Update.xml tells whether it succeeded.
        EXPECT_EQ(updater->InstallFile(1), 1);  // returns once the installer ended
        EXPECT_EQ(ReadFile(Path("installer.log")), "/S\nfullpath=" + InstallFolder() + "\n");
        std::string local = ReadFile(Work("Update.xml"));
        if (exitCode == 0) {
            EXPECT_NE(local.find("<update_status>0</update_status>"), std::string::npos) << local;
            // Completing the setup leaves the local description identical to the published one,
            // which drops what the job had noted in it.
            EXPECT_EQ(local, ReadFile(Work("Update.bk")));
        } else {
            EXPECT_NE(local.find("<update_status>1</update_status>"), std::string::npos) << local;
        }
    }
}

// The work folder holds a local description with status 0 and no Update.bk, so no setup is under
// way. CompleteSetup must change nothing, while SetupNewVersion tidies up.
TEST_F(FlowTest, SetupStepsOnAWorkFolderWithoutAReadyPackage) {
    fs::create_directories(WorkFolder());
    WriteFile(Work("Update.xml"),
              "<?xml version=\"1.0\"?><update><update_code>1</update_code><module>4</module><type>2</type>"
              "<main_ver>6.10</main_ver><patch_ver>0</patch_ver><update_status>0</update_status>"
              "<mainfile>m</mainfile><patchfile>p</patchfile><localfile>old.exe</localfile>"
              "<down_retry>0</down_retry></update>");
    WriteFile(Work("old.exe"), "left over");
    WriteFile(Work("keep.run"), "kept");
    auto job = NewJob();
    // Only Update.xml: nothing to complete.
    std::string before = ReadFile(Work("Update.xml"));
    EXPECT_EQ(job->CompleteSetup(), 0);
    EXPECT_EQ(ReadFile(Work("Update.xml")), before);
    // Idle: the installers left behind go.
    EXPECT_EQ(job->SetupNewVersion(), 0);
    EXPECT_FALSE(fs::exists(Work("old.exe")));
    EXPECT_TRUE(fs::exists(Work("keep.run")));
}

// The host announces one set of values and signs another. The package itself is genuine and is
// downloaded, so what has to fail is the signature over the install type or the build.
TEST_F(FlowTest, ADescriptionChangedOnItsWayRunsNothing) {
    // A genuine package, but its description says other than what the publisher signed with it.
    struct Case {
        const char* name;
        Fields published;
        Fields signedValues;
        const char* updater;  // its first argument, empty when nothing may start
    } cases[] = {
        {"as signed", {{"type", "4"}}, {}, "installnoexit"},
        // Type 4 would install whatever the prompt answered.
        {"install type", {{"type", "4"}}, {{"type", "2"}}, ""},
        {"build", {{"update_code", "361"}}, {{"update_code", "360"}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        Publish(c.published, "[]", true, c.signedValues);
        auto job = NewJob();
        // With this answer a type 2 package would not start. The first case starts all the same
        // because its type 4 is signed as announced, which shows that the other cases are stopped
        // by the signature and not by the answer.
        job->answer = kPromptLater;
        Check(*job);
        EXPECT_EQ(Requests("KeloFenwoSetup.run range=- status=200"), 1) << AnsweredLog();
        if (*c.updater) {
            EXPECT_EQ(Updater(), std::string(c.updater) + "\n4\n6.10.360\n");
            continue;
        }
        EXPECT_TRUE(job->prompts.empty());
        EXPECT_FALSE(fs::exists(Path("zentor.log")));
        EXPECT_FALSE(fs::exists(Work("KeloFenwoSetup.run")));
        EXPECT_FALSE(fs::exists(Work("Update.xml")));
    }
}

// A valid signature does not make a package acceptable: its patch level must also be above the
// installed one. The level is learnt in two ways, from the record the setup step leaves or from
// the product's seed, and both must hold back an older patch whose build number is higher.
TEST_F(FlowTest, AGenuineOlderPatchIsNeverSetUpOverTheInstalledOne) {
    m_host->PutFile("/download/Fenwo2/KeloFenwoPatch.run", m_package);
    auto patch = [](const char* build, const char* level) -> Fields {
        return {{"update_code", build}, {"main_ver", "6.10"}, {"patch_ver", level}};
    };
    for (bool setUpHere : {true, false}) {
        SCOPED_TRACE(setUpHere ? "recorded by the setup step" : "named by the product's seed");
        Reset();
        fs::remove_all(Install("Update"));
        if (setUpHere) {
            // Patch 5 is published, set up and completed as its installer does (Zentor finish).
            Publish(patch("365", "5"));
            auto job = NewJob();
            Check(*job, 365);
            ASSERT_EQ(Updater(), "install\n4\n6.10.360\n");
            auto updater = NewJob();
            updater->SetVersion("6.10.360");
            ASSERT_EQ(updater->SetupNewVersion(), 1);
            ASSERT_EQ(updater->InstallFile(1), 1);
            ASSERT_TRUE(Pump([&] { return fs::exists(Path("installer.log")); }));
            EXPECT_EQ(updater->CompleteSetup(), 1);
        } else {
            fs::create_directories(Install("Update"));
            WriteFile(Install("Update/Update.xml"),
                      "<?xml version=\"1.0\"?><update><update_code>365</update_code><module>4</module>"
                      "<type>2</type><main_ver>6.10</main_ver><patch_ver>5</patch_ver>"
                      "<update_status>0</update_status><mainfile>m</mainfile><patchfile>p</patchfile>"
                      "<localfile>KeloFenwoPatch.run</localfile><down_retry>0</down_retry></update>");
        }
        // Patch 3, genuinely signed, with a higher build, and patch 5 again under a higher build. The first
        // check finds each not newer and empties the work folder; the next start checks again without any
        // downloaded description.
        struct Stale {
            const char* build;
            const char* level;
        } stale[] = {{"366", "3"}, {"367", "5"}};
        // Patch 3 is below the installed 5 and patch 5 equals it. Their builds 366 and 367 are
        // higher than 365, so a decision based on the build alone would let both through.
        for (const Stale& s : stale) {
            SCOPED_TRACE(std::string("published patch ") + s.level);
            // What is installed stays; only the records of the test go.
            AnsweredLog();
            for (const char* name : {"zentor.log", "installer.log", "host/requests.log"})
                fs::remove(Path(name));
            Publish(patch(s.build, s.level));
            for (int start = 0; start < 2; ++start) {
                auto job = NewJob();
                Check(*job, std::atoi(s.build));
                EXPECT_TRUE(job->prompts.empty());
            }
            // One description for each of the two starts, since the first check leaves no
            // downloaded description that could answer the second.
            EXPECT_EQ(Requests("Update.xml range=- status=200"), 2) << AnsweredLog();
            EXPECT_EQ(Requests("KeloFenwoPatch.run"), 0);
            auto updater = NewJob();
            updater->SetVersion("6.10.360");
            EXPECT_EQ(updater->SetupNewVersion(), 0);
            EXPECT_FALSE(fs::exists(Path("zentor.log")));
        }
        // A newer patch still is set up.
        Publish(patch("368", "6"));
        auto job = NewJob();
        Check(*job, 368);
        // The log was last emptied before the previous stale patch, which fetched no package, so
        // the one request counted here is for patch 6.
        EXPECT_EQ(Requests("KeloFenwoPatch.run range=- status=200"), 1) << AnsweredLog();
        EXPECT_EQ(Updater(), "install\n4\n6.10.360\n");
    }
}

// Each case spoils one place on the path to the work folder. The job must then refuse the folder
// altogether, give the reason on stderr and return 0 from each step, without contacting the host
// and without touching what a link points to.
TEST_F(FlowTest, AWorkFolderOtherUsersCouldChangeIsNeverUsed) {
    Publish();
    // A folder of someone else's that the update must leave alone.
    const std::string victim = Path("victim");
    struct Case {
        const char* name;
        std::function<void()> spoil;
        const char* reason;
    };
    std::vector<Case> cases = {
        {"below a folder others may write to",
         [&] {
             fs::create_directories(Path("shared/data"));
             // The loose mode is on shared, one level above the data folder. Whoever may write
             // there could rename data and put another folder in its place, so the parents have to
             // be checked as well. chmod is used because the mode of a newly made folder depends
             // on the umask.
             chmod(Path("shared").c_str(), 0777);
             setenv("XDG_DATA_HOME", Path("shared/data").c_str(), 1);
         },
         "mode 0777"},
        // The group's other members are other users too.
        {"below a folder its group may write to",
         [&] {
             fs::create_directories(Path("shared/data"));
             chmod(Path("shared").c_str(), 0770);
             setenv("XDG_DATA_HOME", Path("shared/data").c_str(), 1);
         },
         "0770"},
        {"the work folder is a link",
         [&] {
             // WorkFolder() ends in a slash, so the first parent_path() just drops the slash and
             // the second one names the folder above. The link can then be made under the work
             // folder's own name.
             fs::create_directories(fs::path(WorkFolder()).parent_path().parent_path());
             fs::create_directory_symlink(victim, fs::path(WorkFolder()).parent_path());
         },
         "is not a folder but a link"},
    };
    if (getuid() == 0) {  // only root can hand a folder to another user
        cases.push_back({"another user's folder on the way",
                         [&] {
                             fs::create_directories(Path("data/Kelo"));
                             // A uid needs no account behind it, so the number works on any
                             // machine.
                             chown(Path("data/Kelo").c_str(), 12345, 12345);
                         },
                         "belongs to another user (uid 12345)"});
        cases.push_back({"another user's link on the way",
                         [&] {
                             fs::create_directories(Path("data"));
                             fs::create_directory_symlink(victim, Path("data/Kelo"));
                             // lchown changes the owner of the link itself; chown would follow it
                             // and hand over the victim folder instead.
                             lchown(Path("data/Kelo").c_str(), 12345, 12345);
                         },
                         "is a link of another user (uid 12345)"});
    }
    const std::string home = getenv("HOME") ? getenv("HOME") : "";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        fs::remove_all(Path("shared"));
        fs::remove_all(victim);
        fs::create_directories(victim);
        WriteFile(victim + "/precious", "kept");
        // The first two cases point this variable at the shared folder, so it is set back before
        // each case. It comes ahead of spoil(), which may change it again or build on the folder
        // it names.
        setenv("XDG_DATA_HOME", Path("data").c_str(), 1);
        c.spoil();
        // Capturing starts before the job is loaded, so the reason is caught whichever step first
        // looks at the folder.
        testing::internal::CaptureStderr();
        auto job = NewJob();
        int32_t build = 361;
        EXPECT_EQ(job->CheckUpdate(&build, "6.10.360", 4), 0);
        EXPECT_TRUE(Pump([&] { return !job->DescriptionTimerRunning() && !job->PackageTimerRunning(); }));
        EXPECT_EQ(job->SetupNewVersion(), 0);
        EXPECT_EQ(job->CompleteSetup(), 0);
        // An empty name is how the refusal shows to the job's other methods.
        EXPECT_EQ(job->WorkFolder(), "");
        std::string told = testing::internal::GetCapturedStderr();
        if (!home.empty()) setenv("HOME", home.c_str(), 1);
        EXPECT_NE(told.find(c.reason), std::string::npos) << told;
        EXPECT_EQ(Requests("Update.xml"), 0) << AnsweredLog();
        EXPECT_EQ(ReadFile(victim + "/precious"), "kept");
        EXPECT_EQ(fs::directory_iterator(victim)->path().filename(), "precious");
    }
}

// The file is exchanged in the gap between checking and running. The job must run what it opened
// and checked, through the descriptor, and the script must also find those same bytes when it
// opens itself by $0.
TEST_F(FlowTest, TheInstallerThatRunsIsThePackageThatWasChecked) {
    // A self-extracting installer reads itself through its own name.
    m_package = "#!/bin/sh\nwc -c < \"$0\" > \"" + Path("size.log") + ".tmp\" && mv \"" + Path("size.log") +
                ".tmp\" \"" + Path("size.log") + "\"\nexit 0\n# " + std::string(5000, 'p') + "\n";
    m_host->PutFile(kPackagePath, m_package);
    // A silent installation is waited for; the other kind runs on by itself.
    for (bool silent : {true, false}) {
        SCOPED_TRACE(silent ? "silent" : "not silent");
        Reset();
        fs::remove(Path("size.log"));
        fs::remove(Path("other.ran"));
        Publish({{"type", silent ? "11" : "10"}});
        {
            auto job = NewJob();
            Check(*job);
            ASSERT_EQ(job->LocalDescription().update_status, "1");
        }
        auto updater = NewJob();
        updater->SetVersion("6.10.360");
        // The descriptor refers to the checked file itself and not to its name. The rename below
        // replaces the name, while the opened file stays readable.
        int fd = updater->OpenReadyPackage();
        ASSERT_GE(fd, 0);
        // Another program is put in its place after the check.
        WriteFile(Path("other.run"), "#!/bin/sh\ntouch \"" + Path("other.ran") + "\"\n");
        chmod(Path("other.run").c_str(), 0700);
        fs::rename(Path("other.run"), Work("KeloFenwoSetup.run"));
        EXPECT_TRUE(updater->RunPackage(fd, {silent ? "/S" : "fullpath=" + InstallFolder()}, silent));
        // The test opened the descriptor through OpenReadyPackage and closes it after the run. The
        // installer that is not waited for may still be reading itself at this point, so it must
        // not depend on the test's descriptor.
        close(fd);
        // Waits for either log, so that running the wrong program shows up as a failed expectation
        // and not as a timeout.
        ASSERT_TRUE(Pump([&] { return fs::exists(Path("size.log")) || fs::exists(Path("other.ran")); }));
        EXPECT_FALSE(fs::exists(Path("other.ran")));
        // The size of the whole script proves that $0 led to the checked package; the program put
        // in its place is far shorter.
        EXPECT_EQ(ReadFile(Path("size.log")), std::to_string(m_package.size()) + "\n");
    }
}

}  // namespace
