# Objects dropped without close give their descriptors back when they are
# collected, and a pass that the block closes, or leaves by raising, ends
# cleanly.  Run as: ruby -I <dir of vorb.so> fd_leak.rb
# (VORB_TEST_GC_STRESS=1: with GC.stress on, as the binding's tests.)
require "vorb"
require "tmpdir"

GC.stress = true if ENV["VORB_TEST_GC_STRESS"] == "1"

def open_fds
  Dir.children("/proc/self/fd").size
end

def collect
  3.times { GC.start(full_mark: true, immediate_sweep: true) }
end

# Opens `n` stores and drops them, in a frame of its own so that no live
# local still points at one.
def drop_open(base, n)
  n.times do |i|
    db = VORB.new("#{base}#{i % 7}")
    db["key#{i}"] = "value" * (i % 50)
  end
  nil
end

def fail(msg)
  warn "fd_leak: #{msg}"
  exit 1
end

Dir.mktmpdir("vorb-fd") do |dir|
  base = File.join(dir, "s")
  collect
  before = open_fds
  drop_open(base, 300)
  collect
  # The collector scans the stack conservatively: a stray word may keep one
  # or two objects alive, never hundreds.
  left = open_fds - before
  fail "#{left} descriptors still open after dropping 300 stores" if left > 4

  # The pass may end quietly or raise; either way the handle is not used
  # after the block closed it (valgrind and GC.stress runs would see it).
  db = VORB.new(File.join(dir, "pass0"))
  200.times { |i| db["k#{i}"] = "v" * 100 }
  calls = 0
  begin
    db.each_pair { |_k, _v| calls += 1; db.close }
  rescue RuntimeError => e
    fail "unexpected error: #{e.message}" unless e.message == "closed VORB file"
  end
  fail "the block ran #{calls} times after closing the store" unless calls == 1
  db = nil

  VORB.open(File.join(dir, "pass1")) do |db|
    200.times { |i| db["k#{i}"] = "v" * 100 }
    seen = 0
    begin
      db.each_key { |_k| (seen += 1) == 50 and raise IndexError, "stop" }
    rescue IndexError
    end
    fail "the pass did not stop where the block raised" unless seen == 50
    fail "the store is not usable after a raise in a pass" unless db.keys.size == 200
  end

  begin
    VORB.open(File.join(dir, "pass2")) { |db| db["x"] = "y"; raise ArgumentError, "leave" }
  rescue ArgumentError
  end
  collect
  left = open_fds - before
  fail "#{left} descriptors open at the end" if left > 4
end
puts "fd_leak: ok"
