// A module of the vendor-neutral hardware layer that presents simulated
// receivers playing a radio scene: the test bench of the hardware device
// libraries. The layer loads it like any driver module (found through its
// plugin path); the devices stream the shared scene (scene.h) at the asked
// rate in their own format, 8-bit unsigned or 16-bit signed, or as floats
// when a caller asks for those; report gain ranges, antennas and rates; and
// can be unplugged mid-stream and plugged in again. Its scene comes from
// SIMS_SCENE, SIMS_SCENE_TEXT and SIMS_PACING, its call log goes to SIMS_LOG
// (see README.md).
#include <SoapySDR/Device.hpp>
#include <SoapySDR/Errors.hpp>
#include <SoapySDR/Formats.hpp>
#include <SoapySDR/Registry.hpp>

#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "simulators/scene.h"

namespace {

using sim::sim_clock;

// The driver name every device reports and every found entry carries; find_scene returns nothing
// when the arguments name any other driver.
constexpr const char* driver_key = "rxscene";
// Names what read_sources and parse_sources consult: the device description and the three
// environment variables for the scene file, inline scene text and pacing.
const sim::scene_env scene_env = {"simulated hardware-layer device", "SIMS_SCENE", "SIMS_SCENE_TEXT", "SIMS_PACING"};

// One listed device; each field keeps its default until a device directive for that key is
// accepted.
struct device_cfg {
  std::string serial;
  std::string maker = "Simulated Radio Works";
  std::string product = "SR-H receiver";
  std::string format = SOAPY_SDR_CS16;   // CU8 or CS16
  std::vector<double> rates = {2400000, 2500000, 3000000};
  // Empty means every entry of rates is a fixed rate and top() returns the rate itself;
  // parse_rates fills both lists together, so after a successful parse they have equal length.
  std::vector<double> rate_tops;         // each rate's range reaches up to this one (a fixed rate: itself)
  double gain_min = 0, gain_max = 49.6, gain_step = 0.1;
  std::vector<std::string> antennas = {"RX"};
  bool agc = true;
};

struct scene_cfg {
  sim::scene band;
  std::vector<device_cfg> devices;
  // When set, readStream scales levels by 10^((gain - gain_ref)/20): gain 29.6 with gain_ref 49.6
  // gives a factor of 0.1.
  double gain_ref = NAN;   // dB at which levels are as written; unset: gain leaves levels alone
};

// Serials count from one: index 0 gives "SIMH0001", index 11 gives "SIMH0012".
device_cfg numbered_device(size_t index) {
  device_cfg d;
  char buf[16];
  std::snprintf(buf, sizeof buf, "SIMH%04d", static_cast<int>(index + 1));
  d.serial = buf;
  return d;
}

// Splits on commas, and each piece must parse as a number. The loop runs while at <= size, so the
// piece after the last comma is parsed too: "0,49.6,0.1" yields three values.
bool parse_double_list(const std::string& s, std::vector<double>& out) {
  out.clear();
  size_t at = 0;
  while (at <= s.size()) {
    size_t comma = s.find(',', at);
    if (comma == std::string::npos) comma = s.size();
    double v;
    if (!sim::parse_num(s.substr(at, comma - at), v)) return false;
    out.push_back(v);
    at = comma + 1;
  }
  return !out.empty();
}

// A rate list whose entries are fixed rates or ranges LO:HI (continuous).
bool parse_rates(const std::string& s, std::vector<double>& lows, std::vector<double>& tops) {
  lows.clear();
  tops.clear();
  size_t at = 0;
  while (at <= s.size()) {
    size_t comma = s.find(',', at);
    if (comma == std::string::npos) comma = s.size();
    const std::string item = s.substr(at, comma - at);
    const size_t colon = item.find(':');
    double lo, hi;
    if (!sim::parse_num(item.substr(0, colon), lo)) return false;
    hi = lo;
    // Without a colon the whole item is the low end and hi stays equal to it; a range whose top is
    // below its bottom is refused.
    if (colon != std::string::npos && (!sim::parse_num(item.substr(colon + 1), hi) || hi < lo)) return false;
    lows.push_back(lo);
    tops.push_back(hi);
    at = comma + 1;
  }
  return !lows.empty();
}

// The words first go to sim::device_directive, with the per-key lambda below that returns true for
// an accepted key and value. gain_ref is handled only when that call answers unknown.
sim::verdict apply_directive(scene_cfg& c, bool& devices_given, const std::vector<std::string>& w,
                             std::string& err) {
  using sim::verdict;
  const std::string& k = w[0];
  const sim::verdict listed = sim::device_directive(
      w, c.devices, devices_given, 32, numbered_device,
      [](device_cfg& d, const std::string& key, const std::string& val) {
        std::vector<double> nums;
        if (key == "serial") d.serial = val;
        else if (key == "maker") d.maker = sim::spaced_text(val);
        else if (key == "product") d.product = sim::spaced_text(val);
        else if (key == "format" && (val == "cu8" || val == "cs16")) d.format = val == "cu8" ? SOAPY_SDR_CU8 : SOAPY_SDR_CS16;
        else if (key == "rates" && parse_rates(val, d.rates, d.rate_tops)) return true;
        else if (key == "gain" && parse_double_list(val, nums) && nums.size() == 3 && nums[0] <= nums[1]) {
          d.gain_min = nums[0];
          d.gain_max = nums[1];
          d.gain_step = nums[2];
        } else if (key == "antennas") {
          d.antennas.clear();
          size_t at = 0;
          while (at <= val.size()) {
            size_t comma = val.find(',', at);
            if (comma == std::string::npos) comma = val.size();
            d.antennas.push_back(val.substr(at, comma - at));
            at = comma + 1;
          }
        } else if (key == "agc" && (val == "0" || val == "1")) d.agc = val == "1";
        else return false;
        return true;
      },
      err);
  // Anything other than unknown means device_directive took the directive, as accepted or as bad.
  if (listed != verdict::unknown) return listed;
  if (k == "gain_ref") {
    double v;
    if (w.size() < 2 || !sim::parse_num(w[1], v)) { err = "gain_ref needs a gain in dB"; return verdict::bad; }
    c.gain_ref = v;
    return verdict::ok;
  }
  return verdict::unknown;
}

// printf-style; the format attribute lets the compiler check the arguments against fmt before the
// line goes to vlog_line under SIMS_LOG.
__attribute__((format(printf, 1, 2))) void sim_log(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  sim::vlog_line("SIMS_LOG", fmt, ap);
  va_end(ap);
}

// The scene and what has happened to its devices. Read again whenever no
// device is open; a changed scene forgets the history.
struct registry {
  std::mutex lock;
  std::string cfg_text;
  std::shared_ptr<const scene_cfg> cfg;
  std::vector<sim::device_history> history;
  int open_devices = 0;
};

registry& reg() {
  // Allocated once and never deleted, so a device destroyed during static teardown still finds the
  // registry.
  static registry* r = new registry;
  return *r;
}

// The caller must hold r.lock. While any device is open the current scene stays, so an open
// device's index keeps matching its history entry.
void refresh_scene_locked(registry& r) {
  if (r.open_devices > 0 && r.cfg) return;
  const std::string text = sim::read_sources(scene_env);
  // Identical text keeps the parsed scene and its history, so unplug records survive repeated
  // finds.
  if (r.cfg && text == r.cfg_text) return;
  auto c = std::make_shared<scene_cfg>();
  // Starts with one default device, SIMH0001, before the directives are applied.
  c->devices.push_back(numbered_device(0));
  bool devices_given = false;
  sim::parse_sources(scene_env, text, c->band, [&](const std::vector<std::string>& w, std::string& err) {
    return apply_directive(*c, devices_given, w, err);
  });
  r.cfg = c;
  r.cfg_text = text;
  // A new scene gets one fresh history entry per device, which forgets earlier unplugs.
  r.history.assign(c->devices.size(), sim::device_history{});
}

// Holds its own reference to the scene it was made from and an index into that scene's devices;
// me() and the history both use that index.
class scene_device : public SoapySDR::Device {
 public:
  // Starts at the first listed rate, the lowest gain and the first antenna, or no antenna when
  // none are listed.
  scene_device(std::shared_ptr<const scene_cfg> cfg, int index) : cfg_(std::move(cfg)), index_(index) {
    const device_cfg& d = me();
    rate_ = d.rates.front();
    gain_ = d.gain_min;
    antenna_ = d.antennas.empty() ? "" : d.antennas.front();
  }
  // Lowering the count lets refresh_scene_locked read a changed scene once the last device is
  // closed.
  ~scene_device() override {
    registry& r = reg();
    std::lock_guard<std::mutex> g(r.lock);
    r.open_devices--;
  }

  std::string getDriverKey() const override { return driver_key; }
  std::string getHardwareKey() const override { return me().product; }
  // Offers one receive channel and no transmit channels.
  size_t getNumChannels(const int dir) const override { return dir == SOAPY_SDR_RX ? 1 : 0; }

  std::vector<std::string> listAntennas(const int, const size_t) const override { return me().antennas; }
  // Logs the request before checking it; a name not in the list throws and leaves the antenna
  // unchanged.
  void setAntenna(const int, const size_t, const std::string& name) override {
    sim_log("setAntenna %s", name.c_str());
    for (const std::string& a : me().antennas)
      if (a == name) {
        std::lock_guard<std::mutex> g(lock_);
        antenna_ = name;
        return;
      }
    throw std::runtime_error("no antenna " + name);
  }
  std::string getAntenna(const int, const size_t) const override { return antenna_; }

  std::vector<std::string> listGains(const int, const size_t) const override { return {"TUNER"}; }
  bool hasGainMode(const int, const size_t) const override { return me().agc; }
  // The mode is stored whatever agc says, and readStream's scaling uses gain_ alone.
  void setGainMode(const int, const size_t, const bool automatic) override {
    sim_log("setGainMode %d", automatic ? 1 : 0);
    std::lock_guard<std::mutex> g(lock_);
    agc_on_ = automatic;
  }
  bool getGainMode(const int, const size_t) const override { return agc_on_; }
  SoapySDR::Range getGainRange(const int, const size_t) const override {
    return SoapySDR::Range(me().gain_min, me().gain_max, me().gain_step);
  }
  void setGain(const int, const size_t, const double value) override {
    sim_log("setGain %.1f", value);
    // The 1e-9 tolerance lets range ends with rounding errors pass. The step is not enforced:
    // 10.05 is accepted for a 0 to 49.6 range.
    if (value < me().gain_min - 1e-9 || value > me().gain_max + 1e-9) throw std::runtime_error("gain out of range");
    std::lock_guard<std::mutex> g(lock_);
    gain_ = value;
  }
  double getGain(const int, const size_t) const override { return gain_; }

  void setFrequency(const int, const size_t, const double hz, const SoapySDR::Kwargs&) override {
    sim_log("setFrequency %.0f", hz);
    // Checked against the scene's band; the starting value of 100,000,000 Hz is never checked.
    if (hz < cfg_->band.freq_min || hz > cfg_->band.freq_max) throw std::runtime_error("frequency out of range");
    std::lock_guard<std::mutex> g(lock_);
    freq_ = hz;
  }
  double getFrequency(const int, const size_t) const override { return freq_; }
  SoapySDR::RangeList getFrequencyRange(const int, const size_t) const override {
    return {SoapySDR::Range(cfg_->band.freq_min, cfg_->band.freq_max)};
  }

  std::vector<double> listSampleRates(const int, const size_t) const override { return me().rates; }
  // One range per entry, from rates[k] to top(k); a fixed rate gives a zero-width range.
  SoapySDR::RangeList getSampleRateRange(const int, const size_t) const override {
    SoapySDR::RangeList out;
    for (size_t k = 0; k < me().rates.size(); k++) out.push_back(SoapySDR::Range(me().rates[k], top(k)));
    return out;
  }
  // Any rate inside any entry is taken: with "1000000:3200000", 2048000 is accepted.
  void setSampleRate(const int, const size_t, const double rate) override {
    sim_log("setSampleRate %.0f", rate);
    for (size_t k = 0; k < me().rates.size(); k++)
      if (rate >= me().rates[k] && rate <= top(k)) {
        std::lock_guard<std::mutex> g(lock_);
        rate_ = rate;
        return;
      }
    throw std::runtime_error("rate not offered");
  }
  double getSampleRate(const int, const size_t) const override { return rate_; }

  std::vector<std::string> getStreamFormats(const int, const size_t) const override {
    return {me().format, SOAPY_SDR_CF32};
  }
  std::string getNativeStreamFormat(const int, const size_t, double& full_scale) const override {
    // Full scale is 128 for CU8 and 32768 for CS16.
    full_scale = me().format == SOAPY_SDR_CU8 ? 128 : 32768;
    return me().format;
  }

  SoapySDR::Stream* setupStream(const int dir, const std::string& format, const std::vector<size_t>& channels,
                                const SoapySDR::Kwargs&) override {
    sim_log("setupStream %s", format.c_str());
    // Accepts an empty channel list or exactly channel 0.
    if (dir != SOAPY_SDR_RX || (channels.size() > 1) || (channels.size() == 1 && channels[0] != 0))
      throw std::runtime_error("one receive channel only");
    if (format != me().format && format != SOAPY_SDR_CF32) throw std::runtime_error("format " + format);
    // Only one stream per device; closeStream clears the flag.
    if (stream_open_) throw std::runtime_error("stream already set up");
    stream_open_ = true;
    format_ = format;
    // The device itself serves as the stream handle, and the handle is ignored in every stream
    // call.
    return reinterpret_cast<SoapySDR::Stream*>(this);
  }
  void closeStream(SoapySDR::Stream*) override {
    sim_log("closeStream");
    stream_open_ = false;
    active_ = false;
  }
  size_t getStreamMTU(SoapySDR::Stream*) const override { return mtu; }
  // Resets the start time used for gone_after_ms and the pacing deadline, so a reactivated stream
  // paces from now.
  int activateStream(SoapySDR::Stream*, const int, const long long, const size_t) override {
    sim_log("activateStream");
    if (gone()) return SOAPY_SDR_STREAM_ERROR;
    active_ = true;
    stream_start_ = sim_clock::now();
    deadline_ = stream_start_;
    return 0;
  }
  int deactivateStream(SoapySDR::Stream*, const int, const long long) override {
    sim_log("deactivateStream");
    active_ = false;
    return 0;
  }

  int readStream(SoapySDR::Stream*, void* const* buffs, const size_t num, int& flags, long long& time_ns,
                 const long timeout_us) override {
    flags = 0;
    time_ns = 0;
    // An inactive stream sleeps the whole timeout before reporting it, rather than spinning the
    // caller.
    if (!active_) {
      std::this_thread::sleep_for(std::chrono::microseconds(timeout_us));
      return SOAPY_SDR_TIMEOUT;
    }
    if (gone()) return SOAPY_SDR_STREAM_ERROR;
    // The unplug read itself fails; after it dead_ makes gone() true for every later call.
    if (unplug_due()) {
      unplug();
      return SOAPY_SDR_STREAM_ERROR;
    }
    // At most 16384 samples per call.
    const size_t n = num < mtu ? num : mtu;
    double freq, rate, gscale;
    {
      std::lock_guard<std::mutex> g(lock_);
      freq = freq_;
      rate = rate_;
      gscale = std::isnan(cfg_->gain_ref) ? 1.0 : std::pow(10.0, (gain_ - cfg_->gain_ref) / 20.0);
    }
    // Each block moves the deadline by its duration: 16384 samples at 2,400,000/s is about 6.83
    // ms. If that lies beyond the timeout, the deadline is moved back so the same block is due on
    // the next call.
    if (cfg_->band.realtime) {
      deadline_ = sim::next_deadline(deadline_, std::chrono::nanoseconds(static_cast<int64_t>(n * 1e9 / rate)));
      const auto wait_limit = sim_clock::now() + std::chrono::microseconds(timeout_us);
      if (deadline_ > wait_limit) {
        std::this_thread::sleep_until(wait_limit);
        deadline_ -= std::chrono::nanoseconds(static_cast<int64_t>(n * 1e9 / rate));
        return SOAPY_SDR_TIMEOUT;
      }
      std::this_thread::sleep_until(deadline_);
    }
    const bool eight = format_ == SOAPY_SDR_CU8;
    // Only the CF32 conversion uses this value; the synthesizer is set up for 127.5 or 32767 as
    // scale.
    const double full_scale = eight ? 127.5 : (format_ == SOAPY_SDR_CF32 ? 1.0 : 32767.0);
    // The synthesizer is set up again only on the first read or after frequency, rate or gain
    // scale changed.
    if (!syn_valid_ || syn_freq_ != freq || syn_rate_ != rate || syn_gain_ != gscale) {
      syn_.configure(cfg_->band, freq, rate, gscale, eight ? 127.5 : 32767.0);
      syn_valid_ = true;
      syn_freq_ = freq;
      syn_rate_ = rate;
      syn_gain_ = gscale;
    }
    if (eight) {
      syn_.fill_u8(cfg_->band, static_cast<uint8_t*>(buffs[0]), n);
    } else if (format_ == SOAPY_SDR_CS16) {
      int16_t* out = static_cast<int16_t*>(buffs[0]);
      syn_.fill_s16(cfg_->band, out, out + 1, 2, n);
    } else {
      scratch_.resize(2 * n);
      syn_.fill_s16(cfg_->band, scratch_.data(), scratch_.data() + 1, 2, n);
      float* out = static_cast<float*>(buffs[0]);
      // The 16-bit samples are divided back to floats: 16383 becomes about 0.5.
      for (size_t k = 0; k < 2 * n; k++) out[k] = static_cast<float>(scratch_[k] / 32767.0 * full_scale);
    }
    // Counts blocks delivered, which gone_after compares against.
    deliveries_++;
    return static_cast<int>(n);
  }

 private:
  static constexpr size_t mtu = 16384;

  const device_cfg& me() const { return cfg_->devices[static_cast<size_t>(index_)]; }
  // Upper end of rate entry k: the rate itself when no ranges were given.
  double top(size_t k) const { return me().rate_tops.empty() ? me().rates[k] : me().rate_tops[k]; }

  bool gone() const {
    registry& r = reg();
    std::lock_guard<std::mutex> g(r.lock);
    // True once this device was unplugged, or when the registry holds a different scene than the
    // one it was made from.
    return r.cfg != cfg_ || dead_;
  }
  bool unplug_due() const {
    const sim::scene& b = cfg_->band;
    // A negative gone_device lets the unplug apply to any device; otherwise it applies only to
    // that index.
    if (b.gone_device >= 0 && b.gone_device != index_) return false;
    {
      registry& r = reg();
      std::lock_guard<std::mutex> g(r.lock);
      // Each device is unplugged at most once per scene; a changed scene clears the flag.
      if (r.history[static_cast<size_t>(index_)].fired) return false;
    }
    // gone_after counts reads and gone_after_ms counts time since activateStream; a negative value
    // turns either test off.
    if (b.gone_after >= 0 && deliveries_ >= b.gone_after) return true;
    return b.gone_after_ms >= 0 && sim_clock::now() - stream_start_ >= std::chrono::milliseconds(b.gone_after_ms);
  }
  // The history records that the device is gone and when; find_scene and make_scene judge presence
  // from it through device_present.
  void unplug() {
    registry& r = reg();
    std::lock_guard<std::mutex> g(r.lock);
    sim::device_history& h = r.history[static_cast<size_t>(index_)];
    h.gone = true;
    h.fired = true;
    h.gone_at = sim_clock::now();
    dead_ = true;
    sim_log("unplugged %s", me().serial.c_str());
  }

  std::shared_ptr<const scene_cfg> cfg_;
  int index_;
  // Taken when setters write tuning values and when readStream copies them.
  mutable std::mutex lock_;
  double freq_ = 100000000, rate_, gain_;
  std::string antenna_;
  bool agc_on_ = false;
  bool stream_open_ = false, active_ = false, dead_ = false;
  std::string format_;
  sim_clock::time_point stream_start_, deadline_;
  int64_t deliveries_ = 0;
  sim::synth syn_;
  bool syn_valid_ = false;
  double syn_freq_ = 0, syn_rate_ = 0, syn_gain_ = 0;
  std::vector<int16_t> scratch_;
};

// Attached devices that match the arguments (driver and serial, when given).
SoapySDR::KwargsList find_scene(const SoapySDR::Kwargs& args) {
  SoapySDR::KwargsList out;
  auto drv = args.find("driver");
  if (drv != args.end() && drv->second != driver_key) return out;
  registry& r = reg();
  std::lock_guard<std::mutex> g(r.lock);
  refresh_scene_locked(r);
  for (size_t i = 0; i < r.cfg->devices.size(); i++) {
    if (!sim::device_present(r.history[i], r.cfg->band)) continue;
    const device_cfg& d = r.cfg->devices[i];
    auto ser = args.find("serial");
    if (ser != args.end() && ser->second != d.serial) continue;
    SoapySDR::Kwargs k;
    k["driver"] = driver_key;
    k["serial"] = d.serial;
    k["manufacturer"] = d.maker;
    k["product"] = d.product;
    // The label joins product and serial, e.g. "SR-H receiver :: SIMH0001".
    k["label"] = d.product + " :: " + d.serial;
    out.push_back(k);
  }
  return out;
}

SoapySDR::Device* make_scene(const SoapySDR::Kwargs& args) {
  auto ser = args.find("serial");
  registry& r = reg();
  std::lock_guard<std::mutex> g(r.lock);
  refresh_scene_locked(r);
  for (size_t i = 0; i < r.cfg->devices.size(); i++) {
    if (ser != args.end() && ser->second != r.cfg->devices[i].serial) continue;
    // The first device that matches is the only one tried: without a serial, an absent first
    // device means none is opened and the call throws.
    if (!sim::device_present(r.history[i], r.cfg->band)) break;
    sim_log("make %s", r.cfg->devices[i].serial.c_str());
    // Counted under the registry lock before the device exists; the destructor takes it back.
    r.open_devices++;
    return new scene_device(r.cfg, static_cast<int>(i));
  }
  throw std::runtime_error("no such device attached");
}

// Registered during static initialization when the hardware layer loads this module, under the
// driver key with its find and make functions.
const SoapySDR::Registry register_scene(driver_key, &find_scene, &make_scene, SOAPY_SDR_ABI_VERSION);

}  // namespace
