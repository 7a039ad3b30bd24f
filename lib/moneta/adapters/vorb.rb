# A Moneta adapter over VORB, shipped with the vorb gem:
#
#   require "moneta"
#   require "moneta/adapters/vorb"
#   cache = Moneta.new(:VORB, file: "data/cache")
#
# so that an application written against Moneta can later move to another
# store by changing that one line.  Options other than :file go to
# VORB.new (mode:, mapped:, lock:, shared:, timeout:, sync:); the folder of
# :file is made when it is missing.  Moneta's own proxies serialize keys and
# values (Marshal unless told otherwise), so the store holds their bytes.
require "fileutils"
require "moneta"
require "vorb"

module Moneta
  module Adapters
    # VORB backend: a store in two files, name.dir and name.pag.
    # @api public
    class VORB < Adapter
      include HashAdapter
      include IncrementSupport
      include CreateSupport
      include EachKeySupport

      # @!method initialize(options = {})
      #   @param [Hash] options
      #   @option options [String] :file The store's name (name.dir, name.pag)
      #   @option options [Integer] :mode (0666) Mode of the files it creates
      #   @option options [::VORB] :backend Use an open VORB object
      backend do |file:, mode: 0o666, **options|
        # ::File: inside Moneta::Adapters, File is Moneta's own adapter.
        folder = ::File.dirname(file)
        ::FileUtils.mkpath(folder) unless ::File.directory?(folder)
        # With shared or lock every write already takes turns with the
        # transactions of increment and create.
        @writes_take_turns = options[:shared] || options[:lock]
        # A pair that ten splits cannot place is placed by splitting deeper.
        ::VORB.new(file, mode, **{ deep: true }.merge(options))
      end

      # (see Defaults#increment)
      # A load and a store, as one transaction of the store: exact in every
      # mode, across processes (with +shared+ a writer turn, without a lock
      # the transactions of every process take turns).
      def increment(key, amount = 1, options = {})
        one_transaction { super }
      end

      # (see Defaults#create)
      # The test and the store as one transaction, so that one process alone
      # creates the key (Moneta::Mutex relies on it).
      def create(key, value, options = {})
        one_transaction { super }
      end

      # (see Proxy#store)
      # Without shared or lock, a plain store of one process could fall
      # under the images of another's transaction of the same page (a
      # Moneta::Mutex released while another process tries to take it): each
      # write is a transaction too, so that they all take turns.
      def store(key, value, options = {})
        @writes_take_turns ? super : one_transaction { super }
      end

      # (see Proxy#delete)
      def delete(key, options = {})
        @writes_take_turns ? super : one_transaction { super }
      end

      private def one_transaction(&block)
        @backend.in_transaction? ? yield : @backend.transaction(&block)
      end

      # (see Proxy#close)
      def close
        @backend.close
        nil
      end
    end
  end
end
