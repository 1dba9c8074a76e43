#include "kestrion_sdk_common/detail/wait_list.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>

#include <unordered_set>

namespace kestrion_sdk_common::detail {

namespace {

// Knows every coroutine parked on our primitives within one execution context. At shutdown it
// destroys them, as the context does with the operations of its own services.
class ParkedWaitService : public boost::asio::execution_context::service {
  public:
    using key_type = ParkedWaitService;
    static inline boost::asio::execution_context::id id;

    explicit ParkedWaitService(boost::asio::execution_context& context)
        : boost::asio::execution_context::service(context) {}

    void add(std::shared_ptr<WaitEntry> entry) {
        std::lock_guard lock(mutex_);
        entries_.insert(std::move(entry));
    }

    void remove(const std::shared_ptr<WaitEntry>& entry) {
        std::lock_guard lock(mutex_);
        entries_.erase(entry);
    }

  private:
    void shutdown() override {
        std::vector<WaitHandler> handlers;
        {
            std::lock_guard lock(mutex_);
            for (const auto& entry : entries_) {
                std::lock_guard entry_lock(entry->mutex);
                if (entry->handler) {
                    handlers.push_back(std::move(*entry->handler));
                    entry->handler.reset();
                }
                // The entry may outlive the context in a primitive's wait list; an executor kept
                // there would reach the context's freed services when the entry goes.
                entry->executor = {};
                entry->context = nullptr;
            }
            entries_.clear();
        }
        // Destroying the handlers destroys the parked coroutines and whatever they own; that may
        // touch other primitives, so no lock of ours is held here.
        handlers.clear();
    }

    std::mutex mutex_;
    std::unordered_set<std::shared_ptr<WaitEntry>> entries_;
};

}  // namespace

void complete_wait(const boost::asio::any_io_executor& executor, WaitHandler handler,
                   boost::system::error_code ec) {
    boost::asio::defer(executor, boost::asio::append(std::move(handler), ec));
}

void register_with_context(const std::shared_ptr<WaitEntry>& entry) {
    boost::asio::use_service<ParkedWaitService>(*entry->context).add(entry);
}

void unregister_from_context(const std::shared_ptr<WaitEntry>& entry) {
    boost::asio::use_service<ParkedWaitService>(*entry->context).remove(entry);
}

}  // namespace kestrion_sdk_common::detail
