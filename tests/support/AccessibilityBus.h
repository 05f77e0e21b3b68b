#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// A private accessibility bus beside the test's session bus, as a desktop
// session starts one for screen readers; it ends with the object. A program
// started while it runs exposes its widgets there, unless NO_AT_BRIDGE is
// set in its environment.
class AccessibilityBus {
public:
    AccessibilityBus();
    ~AccessibilityBus();
    AccessibilityBus(const AccessibilityBus&) = delete;
    AccessibilityBus& operator=(const AccessibilityBus&) = delete;

    // False when the bus did not come up.
    bool ready() const { return ready_; }

    // One node as assistive technology sees it.
    struct Node {
        int depth = 0;
        // Which of the application's top-level windows holds it.
        int window = 0;
        std::string role;
        std::string name;
        std::string description;
        bool focused = false;
    };
    // Every node of the application named `application` (its program's
    // name), depth first; absent when it is not on the bus.
    std::optional<std::vector<Node>> tree(const std::string& application) const;
    // Activates the application's first button named `name`, as a screen
    // reader's user would; false when there is none.
    bool press(const std::string& application, const std::string& name) const;
    // Waits until some node of the application passes `test`.
    template <class Test>
    std::optional<std::vector<Node>> waitForTree(const std::string& application, Test test,
                                                 std::chrono::milliseconds timeout) const;

private:
    pid_t launcher_ = -1;
    bool ready_ = false;
};

template <class Test>
std::optional<std::vector<AccessibilityBus::Node>> AccessibilityBus::waitForTree(
    const std::string& application, Test test, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto nodes = tree(application);
        if (nodes) {
            for (const Node& node : *nodes) {
                if (test(node)) {
                    return nodes;
                }
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}
