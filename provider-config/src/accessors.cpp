// Accessors that insert a missing section before handing it out for change.
#include <kestrion_config/kestrion_config.hpp>

namespace kestrion_config {

Options& ClusterDetails::get_options() {
    if (!options) {
        options.emplace();
    }
    return *options;
}

Retries& ClusterDetails::get_retries() {
    if (!retries) {
        retries.emplace();
    }
    return *retries;
}

RetryDetails& Retries::get_default() {
    if (!default_) {
        default_.emplace(RetryDetails{RetryMode::Standard});
    }
    return *default_;
}

GlobalOptions& KestrionConfig::get_global_options() {
    if (!options) {
        options.emplace();
    }
    return *options;
}

}  // namespace kestrion_config
