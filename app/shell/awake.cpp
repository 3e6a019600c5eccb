// Keep-awake while transfers run, through the session manager's inhibitor.
#include "app/shell/app_impl.h"
#include "app/shell/log.h"

namespace tundro::shell {

Awake::~Awake() = default;

void Awake::set(bool on) {
    on_main([this, on] {
        auto& impl = app_.impl();
        if (on == (cookie_ != 0)) return;
        if (!on) {
            gtk_application_uninhibit(impl.gtk, std::exchange(cookie_, 0));
            log("no transfer runs; this computer may sleep again");
            return;
        }
        // Suspend only: the screen may still lock while files move.
        cookie_ = gtk_application_inhibit(impl.gtk, nullptr, GTK_APPLICATION_INHIBIT_SUSPEND,
                                          "ORVEL Tundro is transferring files");
        if (cookie_ == 0) {
            // Still off, so the next request tries again; said once until one holds.
            if (!std::exchange(refused_, true))
                log("keep-awake didn't start: no session manager took the request");
            return;
        }
        refused_ = false;
        log("keeping this computer awake while transfers run");
    });
}

}  // namespace tundro::shell
