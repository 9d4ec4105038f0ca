// A loaded project as the entry layer keeps it: the project and what is
// derived from it, each derived part computed once, on first use, by
// whichever thread needs it first.
#pragma once

#include <mutex>
#include <vector>

#include "api/api.h"
#include "core/lint.h"
#include "core/validate.h"

namespace korvel::api {

class Snapshot final : public LoadedProject {
public:
    explicit Snapshot(Project project) : LoadedProject(std::move(project)) {}

    const std::vector<Issue>& validation() const {
        std::call_once(validation_once_, [this] { validation_ = korvel::validate(project_); });
        return validation_;
    }
    const std::vector<Issue>& lint() const {
        std::call_once(lint_once_, [this] { lint_ = korvel::lint(project_); });
        return lint_;
    }

private:
    mutable std::once_flag validation_once_, lint_once_;
    mutable std::vector<Issue> validation_, lint_;
};

// Every LoadedProject is made by `load` as a Snapshot.
inline const Snapshot& snapshot(const LoadedProject& loaded) { return static_cast<const Snapshot&>(loaded); }

}  // namespace korvel::api
