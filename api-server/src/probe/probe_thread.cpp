// The worker's thread: started on the API's counted threads, named after its session.
#include "api_server/probe_worker.hpp"
#include "platform/thread_name.hpp"

namespace api_server {

void probe_thread_main(ProbeJob job) {
  ProbeOptions options;
  options.running = job.running;
  run_probe(job.store, job.session, job.port, kProbeListenWindow, keep_open_probe_port(), job.audit_path,
            options);
}

void spawn_probe_thread(ProbeJob job, ThreadGroup& threads) {
  const std::string name = "wiz-probe-" + session_id_text(job.session->id());
  // A thread that cannot be started leaves the session Active until it is stopped or times out.
  (void)threads.spawn([job = std::move(job), name]() mutable {
    platform::set_current_thread_name(name);
    probe_thread_main(std::move(job));
  });
}

}  // namespace api_server
