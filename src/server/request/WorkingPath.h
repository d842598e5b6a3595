#pragma once
#include <string>

namespace tarnix {

// A text session's working path, the base of its relative paths. It keeps its
// text when its node goes away (the instrument was pulled out): relative paths
// then name nothing until a node is back at that path, and the client is told
// once that it went away.
class WorkingPath {
public:
    // An absolute path text; empty at first (the root).
    const std::string& text() const { return text_; }

    void select(std::string text) {
        text_ = std::move(text);
        gone_ = false;
    }

    // Notes whether the path named a node just now; true when it has just
    // gone, so that the client is told once.
    bool noteFound(bool found) {
        const bool justGone = !found && !gone_;
        gone_ = !found;
        return justGone;
    }

private:
    std::string text_;
    bool gone_ = false;
};

}  // namespace tarnix
