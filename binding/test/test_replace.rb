require_relative "helper"
require "timeout"

# replace is all or nothing: whatever stops it half way, a failed store or
# an interrupt, the store ends with exactly its old pairs.  clear finishes
# before an interrupt is taken.
class TestReplace < VorbTest
  N = GC_STRESS ? 150 : 3000

  def old_pairs = @old_pairs ||= calm { (0...N).to_h { |i| ["old-#{i}", "o" * (i % 40)] } }
  def new_pairs = @new_pairs ||= calm { (0...N).to_h { |i| ["new-#{i}", "n" * (i % 90)] } }

  # One-byte keys hash to their byte and "\0" prefixes add nothing, so these
  # three share every hash bit and cannot all fit on one page.
  UNPLACEABLE = { "a" => "v" * 500, "\0a" => "v" * 500, "\0\0a" => "v" * 20 }.freeze

  def test_a_store_that_finds_no_room_puts_the_old_pairs_back
    make_store(old_pairs)
    with_db do |db|
      # Many new pairs go in (and split pages) before the last one fails.
      e = assert_raises(RuntimeError) { db.replace(new_pairs.merge(UNPLACEABLE)) }
      assert_match(/\Avorb_store failed: no split makes room/, e.message)
      assert_equal old_pairs, db.to_hash
      assert_equal N, db.length
    end
    VORB.open(path) { |db| assert_equal old_pairs, db.to_hash }
  end

  # A file size limit makes the page file's growth fail (EFBIG) half way.
  LIMITED_CHILD = <<~'RUBY'
    require "vorb"
    path, n = ARGV[0], Integer(ARGV[1])
    new_pairs = (0...n).to_h { |i| ["new-#{i}", "n" * 300] }
    trap("XFSZ", "IGNORE")
    Process.setrlimit(:FSIZE, File.size(path + ".pag") + 4 * 1024)
    out = VORB.open(path) do |db|
      db.replace(new_pairs)
      "replaced"
    rescue SystemCallError => e
      e.class.name
    end
    print out
  RUBY

  def test_an_io_error_puts_the_old_pairs_back
    make_store(old_pairs)
    assert_equal "Errno::EFBIG", child_ruby(LIMITED_CHILD, path, N.to_s)
    VORB.open(path) do |db|
      assert_equal old_pairs, db.to_hash
      db["after"] = "x"
    end
  end

  # Another thread's Timeout or Thread#raise gets to run at a thread switch
  # (every 100 ms while one thread computes), so these stores are large:
  # VORB_TEST_INTERRUPT_PAIRS pairs, 100 000 by default.  Under valgrind or
  # GC.stress they would take minutes, and the runs there check the rest.
  INTERRUPT_PAIRS = Integer(ENV.fetch("VORB_TEST_INTERRUPT_PAIRS", 100_000))

  def big(prefix, fill)
    calm { (0...INTERRUPT_PAIRS).to_h { |i| ["#{prefix}-#{i}", fill * (i % 40)] } }
  end

  def skip_when_slow
    skip "an interrupt needs a thread switch: too slow under valgrind or GC.stress" if GC_STRESS || UNDER_VALGRIND
  end

  # Each run ends with the old pairs or, when the interrupt came too late,
  # the new ones; never a mixture.
  def test_interrupts_leave_the_old_or_the_new_pairs
    skip_when_slow
    old = big("old", "o")
    new = big("new", "n")
    make_store(old)
    interrupted = 0
    with_db do |db|
      [0.01, 0.15, 10].each do |delay|
        begin
          Timeout.timeout(delay) { db.replace(new) }
        rescue Timeout::Error
          # Also when it came only once replace had returned.
          got = db.to_hash
          assert got == old || got == new, "timeout after #{delay} s left a mixture"
          next interrupted += 1 if got == old
        end
        assert_equal new, db.to_hash, "timeout after #{delay} s came too late"
        db.replace(old)
      end
      me = Thread.current
      stop = Class.new(StandardError)
      # The raising thread may get its turn only once replace has returned
      # (in join, then): it tries again, a few times.
      5.times do
        raiser = Thread.new { sleep 0.01; me.raise(stop) }
        begin
          db.replace(new)
          raiser.join
        rescue stop
          got = db.to_hash
          assert got == old || got == new, "Thread#raise left a mixture of the old and the new pairs"
          break interrupted += 1 if got == old
        end
        db.replace(old)
      end
    end
    assert_operator interrupted, :>=, 1, "the interrupts came too late"
  end

  def test_clear_finishes_before_an_interrupt
    skip_when_slow
    interrupted = false
    with_db do |db|
      # Enough pairs that a clear outlasts a few thread switches here.
      n = INTERRUPT_PAIRS
      loop do
        db.update(calm { (0...n).to_h { |i| ["old-#{i}", "o" * (i % 40)] } })
        took = Process.clock_gettime(Process::CLOCK_MONOTONIC)
        db.clear
        took = Process.clock_gettime(Process::CLOCK_MONOTONIC) - took
        break if took > 0.4 || n >= 8 * INTERRUPT_PAIRS
        n *= 2
      end
      old = calm { (0...n).to_h { |i| ["old-#{i}", "o" * (i % 40)] } }
      # A busy machine may switch threads late: a few tries.
      4.times do
        db.update(old)
        begin
          Timeout.timeout(0.01) { db.clear }
        rescue Timeout::Error
          interrupted = true
        end
        assert_equal({}, db.to_hash)
        break if interrupted
      end
    end
    assert interrupted, "no clear was interrupted"
  end
end
