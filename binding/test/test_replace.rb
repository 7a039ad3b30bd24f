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
      assert_match(/\Avorb_store failed: the store gave up after its ten splits/, e.message)
      assert_equal old_pairs, db.to_hash
      assert_equal N, db.length
    end
    VORB.open(path) { |db| assert_equal old_pairs, db.to_hash }
  end

  # A file size limit makes the commit's writes fail half way: the commit
  # record's, cut short (ENOSPC), or the page file's growth (EFBIG).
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
    assert_includes %w[Errno::EFBIG Errno::ENOSPC], child_ruby(LIMITED_CHILD, path, N.to_s)
    VORB.open(path) do |db|
      assert_equal old_pairs, db.to_hash
      db["after"] = "x"
    end
  end

  # An interrupt is made to wait for a point inside replace, whatever the
  # machine's speed: under the mask :on_blocking a pending interrupt is
  # taken only where a blocking call or a C method's own interrupt check
  # lets it in, and the first of those is among replace's stores (which
  # check every few hundred pairs; its clear takes none).  Nothing on the
  # way there blocks: Thread.pass does not.
  INTERRUPTS = {
    "Thread#raise from this thread" => ->(db, pairs, stop) {
      Thread.handle_interrupt(Object => :on_blocking) do
        Thread.current.raise(stop)
        db.replace(pairs)
      end
    },
    "Thread#raise from another thread" => ->(db, pairs, stop) {
      me = Thread.current
      Thread.handle_interrupt(Object => :on_blocking) do
        Thread.new { me.raise(stop) }
        Thread.pass until Thread.pending_interrupt?
        db.replace(pairs)
      end
    },
    "Timeout" => ->(db, pairs, _stop) {
      Timeout.timeout(0.001) do
        Thread.handle_interrupt(Object => :on_blocking) do
          Thread.pass until Thread.pending_interrupt?
          db.replace(pairs)
        end
      end
    },
  }.freeze

  def test_an_interrupt_inside_replace_puts_the_old_pairs_back
    skip "GC.stress makes stores of thousands of pairs take minutes" if GC_STRESS
    make_store(old_pairs)
    with_db do |db|
      INTERRUPTS.each do |name, interrupt|
        stop = Class.new(StandardError)
        e = assert_raises(stop, Timeout::Error, name) { interrupt.call(db, new_pairs, stop) }
        assert_match(/in `replace'/, e.backtrace.first, "#{name} landed outside replace")
        assert_equal old_pairs, db.to_hash, "#{name} left a mixture"
        assert_equal N, db.length, name
      end
      db.replace(new_pairs)
      assert_equal new_pairs, db.to_hash
    end
    VORB.open(path) { |db| assert_equal new_pairs, db.to_hash }
  end

  # An interrupt pending as clear starts is taken once it is done.
  def test_clear_finishes_before_an_interrupt
    make_store(old_pairs)
    stop = Class.new(StandardError)
    cleared = false
    with_db do |db|
      assert_raises(stop) do
        Thread.handle_interrupt(Object => :on_blocking) do
          Thread.current.raise(stop)
          db.clear
          cleared = true
        end
      end
      assert cleared, "the interrupt stopped clear"
      assert_equal({}, db.to_hash)
    end
  end
end
