require_relative "helper"

# The shared mode across processes: while another process stores, replaces,
# deletes and splits, every pass visits each key present for its whole
# length exactly once, and length and empty? are never stale.
# VORB_TEST_SHARED_SECONDS sets how long the writer runs (2 by default).
class TestShared < VorbTest
  SECONDS = Float(ENV.fetch("VORB_TEST_SHARED_SECONDS", GC_STRESS || UNDER_VALGRIND ? 0.5 : 2))
  STABLE = 300

  # Grows, shrinks and rewrites keys of its own until told to stop, then
  # prints how many changes it made.
  WRITER = <<~'RUBY'
    require "vorb"
    db = VORB.new(ARGV[0], shared: true)
    puts "ready"
    STDOUT.flush
    rng = Random.new(1)
    n = 0
    until STDIN.wait_readable(0)
      k = "w-#{rng.rand(2000)}"
      rng.rand(4).zero? ? db.delete(k) : db[k] = "x" * rng.rand(1..400)
      n += 1
    end
    db["last"] = "1"
    puts n
  RUBY

  def setup
    super
    begin
      VORB.new(path("probe"), shared: true).close
    rescue Errno::EINVAL
      skip "this engine has no shared mode yet"
    end
  end

  def test_passes_and_counts_beside_a_writer_process
    stable = calm { (0...STABLE).to_h { |i| ["s-#{i}", "v" * (i % 50)] } }
    make_store(stable)
    ext = $LOADED_FEATURES.grep(%r{/vorb\.#{RbConfig::CONFIG["DLEXT"]}\z}).first
    passes = 0
    faults = []
    VORB.open(path, shared: true) do |db|
      IO.popen([RbConfig.ruby, "-I", File.dirname(ext), "-rio/wait", "-e", WRITER, path], "r+") do |w|
        assert_equal "ready\n", w.gets
        deadline = Process.clock_gettime(Process::CLOCK_MONOTONIC) + SECONDS
        while Process.clock_gettime(Process::CLOCK_MONOTONIC) < deadline
          keys = []
          db.each { |k, v| keys << k; faults << "#{k} has a value never stored" if k.start_with?("s-") && v != stable[k] }
          seen = keys.tally
          twice = seen.select { |_, c| c > 1 }.keys
          missed = stable.keys.reject { |k| seen.key?(k) }
          faults << "pass #{passes}: twice #{twice.first(3)}" unless twice.empty?
          faults << "pass #{passes}: missed #{missed.first(3)}" unless missed.empty?
          faults << "length #{db.length} below #{STABLE}" if db.length < STABLE
          faults << "empty? with pairs present" if db.empty?
          passes += 1
        end
        w.puts "stop"
        w.close_write
        assert_operator Integer(w.gets), :>, 0
      end
      # The writer's last store is seen at once, by a count as by a lookup.
      assert_equal "1", db["last"]
      VORB.open(path, mapped: false) { |plain| assert_equal plain.length, db.length }
    end
    assert_operator passes, :>, 0
    assert_empty faults.uniq.first(10)
  end
end
