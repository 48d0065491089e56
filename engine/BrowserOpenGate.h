#pragma once
// What one widget may open in the user's web browser, and how often. A widget must not be able to bury the
// desktop in browser windows: an opening that follows a click of the user on the widget passes (one per
// click); openings that no click caused pass one per period, the first at once. Every opening of a widget
// (its pages' links and new windows, its movies' addresses, its login links) goes through the gate of that
// widget. Dropped openings are traced by the widget's id only: an address may carry the login token.

#include <chrono>
#include <string>

namespace kelo {

class BrowserOpenGate {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr Clock::duration kDefaultPeriod = std::chrono::seconds(10);
    // How long a click keeps its opening: a movie acts on a click at its next frame, not in the event.
    static constexpr Clock::duration kDefaultClickLife = std::chrono::seconds(2);

    explicit BrowserOpenGate(Clock::duration period = kDefaultPeriod,
                             Clock::duration clickLife = kDefaultClickLife);

    // A button press of the user on the widget's window (or its movie, or its page).
    void NoteClick(Clock::time_point now = Clock::now());
    // True when an opening may go now; the opening is counted (it uses the click or the period).
    bool Take(Clock::time_point now = Clock::now());

private:
    Clock::duration m_period;
    Clock::duration m_clickLife;
    // The clicks not yet used, bounded: a double click is two, a burst of clicks no stock.
    int m_clicks = 0;
    Clock::time_point m_lastClick{};
    bool m_openedUncaused = false;
    Clock::time_point m_lastUncaused{};
};

// Opens a web address (http or https, nothing else) in the user's browser through OpenInBrowser
// (engine/LoginLink.h) when the widget's gate lets it; a refused scheme or a dropped opening leaves one
// trace naming the widget. True when it was handed to the browser.
bool OpenForWidget(BrowserOpenGate& gate, const std::string& widgetId, const std::string& url);

}  // namespace kelo
