#include "engine/WebViewParts.h"

#include <JavaScriptCore/JSContextRef.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/RuntimeFolder.h"

namespace kelo {
namespace {

// /dev/random and /dev/urandom: character devices 1:8 and 1:9.
bool IsRandomDevice(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 &&
           (minor(st.st_rdev) == 8 || minor(st.st_rdev) == 9);
}

}  // namespace

void KeepWebKitRandomDevicesToItself() {
    static const bool done = [] {
        // A context group is a JavaScript machine, whose making opens the device its random numbers keep
        // (WebKit may open it first, for a salt, on a thread of its own); the allocator's was opened when
        // WebKit started up. Each is opened once. A machine made before WebKit's start-up kept the pages'
        // windows from ever showing, so this runs only after it.
        JSContextGroupRelease(JSContextGroupCreate());
        // Only reads go through them, and no one hands a random device to a program by inheritance (what a
        // started program is meant to get is put in place with dup2, which clears the flag): marking every
        // one of the process is sound, also one that is not JavaScriptCore's.
        DIR* dir = opendir("/proc/self/fd");
        if (!dir) return false;
        while (dirent* entry = readdir(dir)) {
            char* end = nullptr;
            const long fd = std::strtol(entry->d_name, &end, 10);
            if (end == entry->d_name || *end || !IsRandomDevice(static_cast<int>(fd))) continue;
            const int flags = fcntl(static_cast<int>(fd), F_GETFD);
            if (flags >= 0 && !(flags & FD_CLOEXEC)) fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
        }
        closedir(dir);
        return true;
    }();
    (void)done;
}

WebKitWebsiteDataManager* NewEngineWebsiteDataManager() {
    const gchar* program = g_get_prgname();
    const std::string name = program && *program && !strchr(program, '/') ? program : "KeloWidget";
    // Pages of every widget of this user read what is kept there: no other user may put or swap a file.
    GuardedWalk walk;
    walk.repairOwnMode = true;
    const std::string dataBase = XdgBaseFolder("XDG_DATA_HOME", "/.local/share");
    const std::string cacheBase = XdgBaseFolder("XDG_CACHE_HOME", "/.cache");
    const std::string data =
        GuardedFolder(dataBase.empty() ? dataBase : dataBase + "/" + name, "web data folder", walk);
    const std::string cache =
        GuardedFolder(cacheBase.empty() ? cacheBase : cacheBase + "/" + name, "web cache folder", walk);
    WebKitWebsiteDataManager* manager =
        data.empty() || cache.empty() ? webkit_website_data_manager_new_ephemeral()
                                      : WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(
                                            WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                            data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    // WebKit has started up with its first object; none of its processes runs before a view needs one.
    KeepWebKitRandomDevicesToItself();
    return manager;
}

WebKitWebContext* EngineWebContext() {
    static WebKitWebContext* context = [] {
        WebKitWebsiteDataManager* data = NewEngineWebsiteDataManager();
        WebKitWebContext* made = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
        return made;
    }();
    return context;
}

std::string JsStringLiteral(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F || c == '<' || c == '>' || c == '&') {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

void LockDownWebSettings(WebKitSettings* settings) {
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
}

void PackViewFilling(GtkWidget* box, GtkWidget* view) {
    gtk_widget_set_hexpand(view, TRUE);
    gtk_widget_set_vexpand(view, TRUE);
    gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);
    gtk_widget_show(view);
}

std::string NavigationUri(WebKitPolicyDecision* decision) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    return uri ? uri : "";
}

}  // namespace kelo
