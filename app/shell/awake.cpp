// Keep-awake while transfers run, through the session manager's inhibitor.
#include "app/shell/app_impl.h"
#include "app/shell/log.h"

namespace tundro::shell {

Awake::~Awake() = default;

void Awake::set(bool on) {
    if (on == on_) return;
    on_ = on;
    App* app = &app_;
    on_main([app, on] {
        auto& impl = app->impl();
        if (on) {
            const guint cookie = gtk_application_inhibit(
                impl.gtk, nullptr,
                static_cast<GtkApplicationInhibitFlags>(GTK_APPLICATION_INHIBIT_SUSPEND |
                                                        GTK_APPLICATION_INHIBIT_IDLE),
                "ORVEL Tundro is transferring files");
            if (impl.inhibit_cookie != 0) gtk_application_uninhibit(impl.gtk, impl.inhibit_cookie);
            impl.inhibit_cookie = cookie;
            if (cookie == 0) log("keep-awake didn't start: no session manager answered");
            log("keeping this computer awake while transfers run");
        } else {
            if (impl.inhibit_cookie != 0) gtk_application_uninhibit(impl.gtk, impl.inhibit_cookie);
            impl.inhibit_cookie = 0;
            log("no transfer runs; this computer may sleep again");
        }
    });
}
}  // namespace tundro::shell
