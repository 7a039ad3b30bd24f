# Every refusal of the Ruby extension raises its documented exception and
# leaves both files byte for byte as they were.
# Run as: ruby -I <dir of vorb.so> bad_input.rb
require "vorb"
require "tmpdir"

GC.stress = true if ENV["VORB_TEST_GC_STRESS"] == "1"
$failures = 0

def fail(msg)
  warn "bad_input: #{msg}"
  $failures += 1
end

def files(base)
  %w[.dir .pag].map { |ext| File.binread(base + ext) }
end

Dir.mktmpdir("vorb-bad") do |dir|
  base = File.join(dir, "s")
  db = VORB.new(base)
  300.times { |i| db["key#{i}"] = "value#{i}" * 20 }
  # Hashes that agree in every bit: the third cannot be given a page.
  db["a"] = "v" * 500
  db["\0a"] = "v" * 500
  short_pair = Object.new
  def short_pair.each_pair
    yield ["k"]
  end
  closed = VORB.new(File.join(dir, "closed"))
  closed.close
  cases = [
    ["pair of 1009 bytes", RuntimeError, "vorb_store failed", -> { db["key1"] = "x" * 1005 }],
    ["pair no split can place", RuntimeError, "vorb_store failed", -> { db["\0\0a"] = "v" * 500 }],
    ["replace no split can place", RuntimeError, "vorb_store failed", -> { db["a"] = "w" * 1007 }],
    ["fetch of a missing key", IndexError, "key not found", -> { db.fetch("missing") }],
    ["lookup with an Integer", TypeError, nil, -> { db[1] }],
    ["[]= with an Integer key and nil", TypeError, nil, -> { db[1] = nil }],
    ["update with a bad pair", ArgumentError, "pair must be [key, value]", -> { db.update(short_pair) }],
    ["store on a closed object", RuntimeError, "closed VORB file", -> { closed["k"] = "v" }],
    ["delete on a closed object", RuntimeError, "closed VORB file", -> { closed.delete("k") }],
    ["close twice", RuntimeError, "closed VORB file", -> { closed.close }],
    ["pass on a closed object", RuntimeError, "closed VORB file", -> { closed.each { } }],
  ]
  saved = $stderr.dup
  cases.each do |what, klass, message, call|
    before = files(base)
    problem = nil
    begin
      $stderr.reopen(File::NULL)  # the split message
      call.call
      problem = "nothing raised"
    rescue klass => e
      problem = e.message.inspect if message && e.message != message
    rescue Exception => e
      problem = "#{e.class} #{e.message}"
    ensure
      $stderr.reopen(saved)
    end
    fail "#{what}: #{problem}" if problem
    fail "#{what}: the files changed" unless files(base) == before
  end
  fail "old value lost" unless db["key1"] == "value1" * 20 && db["a"] == "v" * 500
  fail "a pair went missing" unless db.length == 302
  db.close
end
exit 1 if $failures > 0
puts "bad_input: ok"
