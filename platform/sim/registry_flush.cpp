// When registry changes reach the hive: the device maker's flush policy
// ([registry] flush of device.toml). RegFlushKey, the reboot request and a clean
// power-off flush under every policy (save()); a power cut keeps the last flush.
#include "platform/sim/device.h"
#include "platform/sim/registry.h"

namespace sim {

void Registry::changed() {
  dirty_ = true;
  const RegistryFlush& policy = dev_->config().registryFlush;
  // The flush thread writes, one period after the first change it has not written,
  // every change made meanwhile.
  if (policy.kind == RegistryFlush::Interval && !saveAlarm_)
    saveAlarm_ = dev_->sched().addAlarm(dev_->now() + policy.intervalMs, [this] {
      saveAlarm_ = 0;
      save();
    });
}

void Registry::keyClosed() {
  if (dev_->config().registryFlush.kind == RegistryFlush::OnClose) save();
}

}  // namespace sim
