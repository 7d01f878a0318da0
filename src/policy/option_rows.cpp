// The option tables as data: one row per program (or program and verb), listing the options
// known to be harmless for it, in getopt notation (see option_table.h). An option that is not
// listed makes the command unknown, so a row may leave out harmless options but must never list
// one that writes a file, runs a program, reads a list of targets from a file, or changes the
// system. Options known to be harmful are listed with "!" where an abbreviation could reach
// them, so that a reader sees why they are absent and getopt's abbreviations cannot select them.
//
// Data rows: every argument is data to the program (echo, test) or the program has no option
// that writes or runs anything (the util-linux and procps listers).

#include <vector>

#include "policy/option_table.h"

namespace tidewell::policy {
namespace {

using enum OptionStyle;

// Programs whose arguments never make them write, delete or run anything.
constexpr std::string_view kDataPrograms[] = {
    // Shell builtins and text producers.
    "echo",
    "printf",
    "true",
    "false",
    "test",
    "[",
    "[[",
    "cd",
    "unset",
    "set",
    "sleep",
    "wait",
    "exit",
    "return",
    "shift",
    "seq",
    "yes",
    "expr",
    "ulimit",
    "logname",
    "tty",
    "users",
    "pwd",
    "basename",
    "dirname",
    "realpath",
    "readlink",
    "which",
    "whereis",
    "type",
    "cal",
    "printenv",
    "getent",
    "getconf",
    "nproc",
    "arch",
    "locale",
    "tput",
    // Listers of processes, devices, mounts and sessions.
    "ps",
    "pgrep",
    "pidof",
    "netstat",
    "lsof",
    "lsblk",
    "lscpu",
    "lsmem",
    "lspci",
    "lsusb",
    "lsmod",
    "lsattr",
    "lsns",
    "lsipc",
    "lslocks",
    "lslogins",
    "findmnt",
    "vmstat",
    "iostat",
    "mpstat",
    "pidstat",
    "aa-status",
    "getenforce",
    "sestatus",
    "systemd-detect-virt",
    "virt-what",
    "systemd-cgls",
    "systemd-cgtop",
    "modinfo",
    "locate",
    "lsinitramfs",
    "dpkg-query",
    "named-checkconf",
    "whatis",
    "apropos",
    "pvs",
    "lvs",
    "vgs",
    "pvdisplay",
    "lvdisplay",
    "vgdisplay",
    "command",
    // Text filters that write only to standard output.
    "tr",
    "column",
    "nl",
    "fold",
    "fmt",
    "paste",
    "join",
    "comm",
    "diff",
    "cmp",
    "zdiff",
    "look",
    "rev",
    "numfmt",
    "md5sum",
    "sha1sum",
    "sha224sum",
    "sha256sum",
    "sha384sum",
    "sha512sum",
    "b2sum",
    "cksum",
    "base64",
    "base32",
    "hexdump",
    "od",
    "strings",
    "jq",
    "objdump",
    "readelf",
    "more",
    // Network look-ups that only send queries.
    "ping",
    "ping6",
    "traceroute",
    "traceroute6",
    "tracepath",
    "mtr",
    "dig",
    "host",
    "whois",
    "drill",
    "delv",
    "kdig",
    "nslookup",
};

// git's diff options, shared by the verbs that show changes. --output, --ext-diff and
// --textconv are left out: they write a file or run a program named in the configuration.
constexpr std::string_view kGitDiffOptions =
    "patch no-patch unified= raw patch-with-raw stat? numstat shortstat dirstat? summary "
    "name-only name-status submodule? color? no-color word-diff? word-diff-regex= color-words? "
    "color-moved? no-color-moved ignore-space-change ignore-all-space ignore-space-at-eol "
    "ignore-blank-lines ignore-cr-at-eol function-context full-index binary abbrev? "
    "find-renames? find-copies? find-copies-harder irreversible-delete diff-filter= "
    "pickaxe-all pickaxe-regex relative? text ignore-submodules? src-prefix= dst-prefix= "
    "no-prefix no-renames minimal patience histogram diff-algorithm= indent-heuristic "
    "no-indent-heuristic inter-hunk-context= exit-code quiet check cached staged merge-base "
    "no-index no-ext-diff no-textconv compact-summary ita-invisible-in-index !output= "
    "!ext-diff !textconv";

// And the options of the verbs that walk history.
constexpr std::string_view kGitLogOptions =
    "oneline graph decorate? no-decorate all branches? tags? remotes? since= until= after= "
    "before= author= committer= grep= all-match invert-grep regexp-ignore-case "
    "extended-regexp fixed-strings perl-regexp format= pretty? abbrev-commit no-abbrev-commit "
    "merges no-merges first-parent reverse follow date= relative-date max-count= skip= "
    "max-parents= min-parents= no-walk? topo-order date-order author-date-order left-right "
    "cherry-pick cherry-mark boundary ancestry-path? simplify-by-decoration full-history "
    "dense sparse parents children encoding= notes? no-notes show-signature log-size "
    "source use-mailmap mailmap full-diff show-linear-break? expand-tabs? no-expand-tabs "
    "count walk-reflogs grep-reflog= date= cc combined-all-paths diff-merges= remerge-diff "
    "no-diff-merges stdin? show-notes? standard-notes? line-prefix= ignore-missing";

// Builds the rows for git and its verbs, which buildRows appends to the rest of the table. The
// plain "git" row covers the options that stand before the verb, and a "git:verb" row covers those
// that follow it, so the same letter can be listed for one verb and left out for another. Harmful
// short letters have no "!" form and are simply left out: git:grep lists o (only matching) but not
// O, which opens the matches in a pager, and git:clone leaves out u and c, the short forms of the
// barred --upload-pack and --config.
std::vector<OptionRow> gitRows() {
  // The log row needs both lists, because log and show print diffs as well as walk history. The
  // single space between them matters: the first list ends in "!textconv" and the second begins
  // with "oneline", so without it the two would fuse into one unknown name and both entries would
  // be lost. Joining the lists also brings "!ext-diff" next to "extended-regexp". The abbreviation
  // --ext begins both names, so it cannot be taken for the harmless one alone, which it could if
  // the barred name were dropped from the list.
  static const std::string diffLog =
      std::string(kGitDiffOptions) + " " + std::string(kGitLogOptions);
  // The leading space inside the literal keeps the appended name apart from "!textconv", the last
  // entry of the shared list. Like the other two strings here it is static: the text lives on
  // after the function returns, so a row that merely views it stays valid. An ordinary local
  // string would be destroyed at the return and leave such a view dangling.
  static const std::string diff = std::string(kGitDiffOptions) + " no-prefix";
  // Adjacent literals are joined with nothing between them, so each piece except the last must end
  // in a space. Without the one after "show-stats" the list would hold "show-statsroot", and
  // neither --show-stats nor --root would be found. The two similar names at the end differ in
  // kind: --ignore-rev takes one revision on the command line, while --ignore-revs-file reads a
  // list from a file and is therefore barred. The exact spelling --ignore-rev is listed in its own
  // right, although it is also a prefix of the longer name.
  static const std::string blame =
      "incremental porcelain line-porcelain show-name show-number show-email show-stats "
      "root reverse first-parent abbrev= date= color-lines color-by-age minimal "
      "ignore-rev= progress no-progress score-debug encoding= contents= !ignore-revs-file=";
  // Names separated by a space share one row, so an option added for git:log is accepted for
  // git:show and git:whatchanged too, and must be harmless for each of them. In the short lists a
  // colon after a letter means a required argument and two colons an optional one that must be
  // attached, as in GNU getopt: "U:" needs a number and "M::" may go without. Verbs that can both
  // show and change things list just the showing side: git:branch and git:tag have no option to
  // delete or rename, and git:config none to set, unset or edit a value.
  return {
      // git's own options before the verb. -c, -C, -p (a pager), --exec-path, --git-dir,
      // --work-tree and --config-env change what git runs or where it works.
      {"git",
       "P",
       "no-pager no-optional-locks literal-pathspecs glob-pathspecs "
       "noglob-pathspecs icase-pathspecs no-replace-objects no-lazy-fetch version help "
       "!paginate !exec-path? !git-dir= !work-tree= !namespace= !config-env= !super-prefix= "
       "!bare !list-cmds=",
       {},
       -1,
       Gnu,
       false,
       true},
      {"git:log git:show git:whatchanged",
       "psuzDRWEiFqtG:S:L:O:X::U:M::C::B::n:",
       diffLog,
       {},
       -1,
       Gnu,
       true},
      {"git:diff", "psuzDRWabwG:S:l:O:U:X::M::C::B::", diff},
      {"git:shortlog", "nsec",
       "numbered summary email committer group= format= all "
       "no-merges merges since= until= author= grep= reverse"},
      {"git:status", "sbvuz",
       "short branch show-stash porcelain? long verbose "
       "untracked-files? ignored? ignore-submodules? column? no-column ahead-behind "
       "no-ahead-behind renames no-renames find-renames? null"},
      {"git:blame", "blnpstwecfFM::C::L:S:", blame},
      {"git:grep", "aiIvwcEGFPlLnhHozqrWp0A:B:C:e:f:m:",
       "cached no-index untracked exclude-standard no-exclude-standard recurse-submodules "
       "text textconv? ignore-case max-depth= recursive no-recursive word-regexp "
       "invert-match full-name extended-regexp basic-regexp perl-regexp fixed-strings "
       "line-number column files-with-matches name-only files-without-match null "
       "only-matching count color? no-color break heading show-function context= "
       "after-context= before-context= function-context threads= and or not all-match "
       "quiet max-count= !open-files-in-pager?"},
      {"git:ls-files", "cdmoisukvtfzx:X:",
       "cached deleted modified others ignored stage "
       "unmerged killed directory no-empty-directory exclude= exclude-standard "
       "error-unmatch full-name recurse-submodules abbrev? eol deduplicate format= "
       "sparse !exclude-from= !exclude-per-directory="},
      {"git:ls-tree", "dlrtz",
       "long name-only name-status object-only full-name "
       "full-tree abbrev? format="},
      {"git:rev-parse git:describe", "q",
       "verify short? abbrev-ref? symbolic "
       "symbolic-full-name show-toplevel show-prefix show-cdup git-dir absolute-git-dir "
       "git-common-dir is-inside-work-tree is-inside-git-dir is-bare-repository "
       "is-shallow-repository all branches? tags? remotes? quiet default= tags contains "
       "long always dirty? broken? match= exclude= first-parent exact-match candidates= "
       "abbrev? show-object-format? show-superproject-working-tree local-env-vars "
       "sq-quote sq"},
      {"git:cat-file", "tpse",
       "batch? batch-check? batch-command? textconv filters "
       "allow-unknown-type follow-symlinks buffer unordered batch-all-objects "
       "use-mailmap"},
      {"git:reflog", "n", "date= oneline format= pretty? abbrev-commit all"},
      {"git:branch", "alrvv",
       "list all remotes verbose contains? no-contains? merged? "
       "no-merged? points-at= sort= format= column? no-column color? no-color abbrev? "
       "show-current ignore-case omit-empty"},
      {"git:tag", "ln::",
       "list contains? no-contains? merged? no-merged? points-at= "
       "sort= format= column? no-column ignore-case color? omit-empty"},
      {"git:remote", "vn", "verbose"},
      // The verbs that talk to a remote: never a program of the caller's (--upload-pack,
      // --receive-pack, --exec), hooks of a template, configuration or alternates.
      {"git:clone", "lqvnb:o:",
       "local quiet verbose progress no-checkout bare mirror origin= branch= depth= "
       "shallow-since= shallow-exclude= single-branch no-single-branch no-tags "
       "recurse-submodules? shallow-submodules no-shallow-submodules filter= sparse jobs= "
       "remote-submodules no-remote-submodules reject-shallow no-reject-shallow !upload-pack= "
       "!template= !config= !separate-git-dir= !reference= !reference-if-able= !dissociate "
       "!server-option= !shared"},
      {"git:fetch", "apqvtfnPj:",
       "all append atomic depth= deepen= shallow-since= shallow-exclude= unshallow "
       "update-shallow dry-run force keep multiple no-tags tags prune prune-tags "
       "recurse-submodules? no-recurse-submodules jobs= set-upstream quiet verbose progress "
       "ipv4 ipv6 refetch !upload-pack= !server-option="},
      {"git:pull", "qvrn",
       "quiet verbose rebase? no-rebase ff-only ff no-ff squash no-squash commit no-commit "
       "edit no-edit autostash no-autostash all depth= tags no-tags prune dry-run force "
       "progress ipv4 ipv6 !upload-pack= !strategy= !strategy-option= !exec="},
      {"git:push", "qvfnud",
       "quiet verbose force force-with-lease? force-if-includes tags follow-tags "
       "set-upstream dry-run all mirror delete prune atomic no-verify porcelain progress "
       "push-option= ipv4 ipv6 !receive-pack= !exec= !repo= !signed?"},
      {"git:ls-remote", "qht",
       "quiet heads tags refs get-url sort= symref exit-code !upload-pack= !server-option="},
      {"git:config", "lz",
       "get get-all get-regexp get-urlmatch list null name-only "
       "show-origin show-scope global system local worktree type= bool int bool-or-int "
       "path expiry-date default= includes no-includes get-color= get-colorbool="},
      {"git:version git:help", "a", "all build-options verbose guides config"},
  };
}

// Assembles the whole table in a fixed order: the rows written out below, then the git rows, then
// one generated row per data program. optionRows calls it once and keeps the result. When barring
// an option, treat both spellings: put "!" before the long name and leave the letter out of the
// short list. dmesg shows the pattern, with !clear, !read-clear and !console-level= among the long
// names and no C, c or n among the letters. Likewise date bars --set and omits s, since either
// would set the clock.
std::vector<OptionRow> buildRows() {
  // The fourth field names options that write to the file given as their argument. Such an option
  // is listed without "!" and named again there in both spellings: iconv has "o:", "output=" and
  // "-o --output". Leaving it out of that field would make a writing option look harmless. uniq
  // has 1 in the fifth field, where the other rows that fill it have -1, because uniq writes to
  // its second operand. Mind the commas between fields: a missing one joins two literals, which
  // still compiles but merges the short list with the long one.
  std::vector<OptionRow> rows = {
      // Files and text.
      {"ls dir", "aAbBcCdDfFgGhHiklLmnNopqQrRsStuUvxXZ1I:T:w:",
       "all almost-all author escape block-size= ignore-backups color? directory dired "
       "classify? file-type format= full-time group-directories-first no-group human-readable "
       "si dereference-command-line dereference-command-line-symlink-to-dir hide= hyperlink? "
       "indicator-style= inode ignore= kibibytes dereference literal numeric-uid-gid "
       "hide-control-chars show-control-chars quote-name quoting-style= reverse recursive size "
       "sort= time= time-style= tabsize= width= context zero help version"},
      {"cat", "AbeEnstTuv",
       "show-all number-nonblank show-ends number squeeze-blank show-tabs show-nonprinting"},
      {"tac", "brs:", "before regex separator="},
      {"head", "c:n:qvz", "bytes= lines= quiet silent verbose zero-terminated", {}, -1, Gnu, true},
      {"tail",
       "c:fFn:qs:vz",
       "bytes= follow? lines= max-unchanged-stats= pid= quiet retry silent sleep-interval= "
       "verbose zero-terminated",
       {},
       -1,
       Gnu,
       true},
      {"grep egrep fgrep zgrep",
       "A:B:C:D:EFGHILPRTUVZabcd:e:f:hilm:noqrsuvwxyz",
       "extended-regexp fixed-strings basic-regexp perl-regexp regexp= file= ignore-case "
       "no-ignore-case word-regexp line-regexp null-data no-messages invert-match max-count= "
       "byte-offset line-number no-line-number line-buffered with-filename no-filename label= "
       "only-matching quiet silent binary-files= text directories= devices= recursive "
       "dereference-recursive include= exclude= exclude-from= exclude-dir= "
       "files-without-match files-with-matches count initial-tab null before-context= "
       "after-context= context= color? colour? binary",
       {},
       -1,
       Gnu,
       true},
      {"rg", "A:B:C:E:M:T:d:e:f:g:j:m:r:t:0FHILNPSUVabchilnopqsuvwxz",
       "after-context= before-context= context= case-sensitive count count-matches color= "
       "colors= column no-column context-separator= field-match-separator= files "
       "files-with-matches files-without-match fixed-strings follow glob= iglob= "
       "glob-case-insensitive "
       "hidden no-hidden ignore-case ignore-file= invert-match json line-number "
       "no-line-number line-regexp max-columns= max-count= max-depth= max-filesize= no-filename "
       "with-filename no-heading heading no-ignore no-ignore-vcs no-ignore-dot no-ignore-parent "
       "no-messages null only-matching passthru pretty quiet regexp= replace= smart-case sort= "
       "sortr= stats text threads= trim type= type-not= type-list unrestricted vimgrep "
       "word-regexp multiline multiline-dotall search-zip crlf encoding= engine= pcre2 "
       "no-config debug trace byte-offset binary !pre= !pre-glob= !hostname-bin="},
      {"stat", "c:fLt", "dereference file-system format= printf= terse cached="},
      {"file", "bcdEhiklLNnprsSvzZ0e:F:m:P:",
       "brief mime mime-type mime-encoding keep-going list dereference no-dereference no-pad "
       "no-buffer raw special-files uncompress uncompress-noreport print0 separator= exclude= "
       "exclude-quiet= extension apple !files-from= !compile"},
      {"wc", "clmLw", "bytes chars lines words max-line-length total= !files0-from="},
      {"du", "0abcDhHklLmPsSxB:d:t:X:",
       "null all apparent-size block-size= bytes total max-depth= human-readable inodes si "
       "summarize separate-dirs threshold= time? time-style= exclude= exclude-from= "
       "one-file-system dereference dereference-args count-links no-dereference !files0-from="},
      {"df", "ahHiklPTvB:t:x:",
       "all block-size= human-readable si inodes local no-sync sync output? portability "
       "print-type type= exclude-type= total"},
      {"free", "bkmgtpehlLvws:c:",
       "bytes kibi mebi gibi tebi pebi kilo mega giga tera peta human lohi line total seconds= "
       "count= wide si"},
      {"uptime", "psV", "pretty since"},
      {"uname", "asnrvmpio",
       "all kernel-name nodename kernel-release kernel-version machine processor "
       "hardware-platform operating-system"},
      {"id", "agGnruzZ", "context group groups name real user zero"},
      {"whoami groups", "", ""},
      {"who", "abdHlmpqrsTtuw",
       "all boot dead heading login lookup mesg message process count runlevel short time users "
       "writable ips"},
      {"w", "hiosufp", "no-header no-current short from ip-addr old-style pids"},
      {"last lastb",
       "adFiRwxn:f:s:t:p:",
       "limit= present= since= until= time-format= dns fulltimes ip nohostname system fullnames "
       "file=",
       {},
       -1,
       Gnu,
       true},
      {"lastlog", "b:t:u:", "before= time= user="},
      {"blkid", "dikLlo:s:t:pn:u:O:S:",
       "label= uuid= match-tag= output= list-one match-token= "
       "probe info"},
      {"ss", "hVHnraloempiEsbOtSuwxZN0z46f:A:F:",
       "numeric resolve all listening options extended memory processes threads info tos "
       "cgroup summary events bpf context contexts net= oneline raw tcp udp dccp unix packet "
       "xdp sctp vsock tipc mptcp inet-sockets family= query= socket= no-header !kill !diag="},
      {"sort", "bcCdfghiMmnrRsuVzk:o:t:S:",
       "ignore-leading-blanks dictionary-order ignore-case general-numeric-sort ignore-nonprinting "
       "month-sort human-numeric-sort numeric-sort random-sort random-source= reverse sort= "
       "version-sort batch-size= check? debug key= merge field-separator= buffer-size= stable "
       "unique zero-terminated parallel= output= !compress-program= !temporary-directory= "
       "!files0-from=",
       "-o --output"},
      {"uniq",
       "cdDfiszuw:",
       "count repeated all-repeated? skip-fields= ignore-case "
       "skip-chars= unique zero-terminated check-chars= group?",
       {},
       1,
       Gnu,
       true},
      {"cut", "nszb:c:d:f:",
       "bytes= characters= delimiter= fields= complement only-delimited output-delimiter= "
       "zero-terminated"},
      {"tree", "adlfxiqNQpugshDFvtcrUCnASJXL:P:I:H:T:o:",
       "noreport charset= filelimit= timefmt= dirsfirst filesfirst prune sort= du si "
       "matchdirs ignore-case gitignore info fromfile? output=",
       "-o --output"},
      {"sdiff", "abBdEHiIlstvWI:w:",
       "expand-tabs ignore-case ignore-tab-expansion ignore-space-change ignore-all-space "
       "ignore-blank-lines ignore-matching-lines= left-column minimal speed-large-files "
       "strip-trailing-cr suppress-common-lines text width= tabsize= !output= !diff-program="},
      {"iconv", "cslf:t:o:", "from-code= to-code= list silent verbose output=", "-o --output"},
      {"shuf",
       "erzi:n:o:", "echo input-range= head-count= repeat zero-terminated output= !random-source=",
       "-o --output"},
      {"less zless", "aABcCdeEfFgGiIJKLmMnNqQrRsSuUVwWXb:h:j:p:x:y:z:#:",
       "quit-at-eof QUIT-AT-EOF quit-if-one-screen no-init RAW-CONTROL-CHARS raw-control-chars "
       "chop-long-lines ignore-case IGNORE-CASE LINE-NUMBERS line-numbers squeeze-blank-lines "
       "pattern= tabs= shift= window= mouse use-color header= incsearch !log-file= "
       "!LOG-FILE= !lesskey-file= !tag="},
      {"zmore", "", ""},
      // --plugin loads a library into nm.
      {"nm", "aABCDf:ghjlnopPrSst:uUvVX:",
       "debug-syms print-file-name demangle? no-demangle dynamic defined-only extern-only "
       "format= line-numbers numeric-sort no-sort portability print-armap print-size "
       "reverse-sort size-sort special-syms synthetic undefined-only radix= target= "
       "with-symbol-versions without-symbol-versions just-symbols quiet unicode= !plugin="},
      // --diff-program runs a program of the caller's choice.
      {"diff3", "aAeEimTxX3L:",
       "show-all ed show-overlap easy-only overlap-only merge text strip-trailing-cr "
       "initial-tab label= !diff-program="},
      // -f (--file) writes the rules to a file; -M (--modprobe) runs the program it names.
      {"iptables-save ip6tables-save", "ct:", "counters table= !file= !modprobe="},
      // The scans also refresh caches, activate volume groups and make device nodes (--cache,
      // --activate, --mknodes): only the listing options.
      {"pvscan", "ensuvq",
       "exported novolumegroup short uuid verbose quiet "
       "ignorelockingfailure reportformat="},
      {"vgscan lvscan", "abvq", "all blockdevice verbose quiet ignorelockingfailure reportformat="},
      {"man", "afkwWs:S:L:m:",
       "apropos whatis all where path where-cat location "
       "location-cat sections= locale= regex wildcard names-only !pager= !html? !preprocessor= "
       "!config-file="},
      {"dmidecode", "d:hqs:t:uH:V",
       "dev-mem= help quiet string= type= handle= dump from-dump= no-sysfs oem-string= version "
       "!dump-bin="},
      {"sensors", "c:hAjuv", "config-file= help no-adapter version !set"},
      {"named-checkzone", "dhjqvDJ:c:f:F:i:k:l:L:m:M:n:r:s:S:t:T:w:W:", ""},
      {"sar", "AbBdFhHqrRSuvwWyzn:P:f:e:s:i:m:I:", "human"},
      {"xzcat", "dfkqQvVhT:M:", "decompress force keep quiet verbose threads= memlimit="},
      {"zcat", "fhlLqrtvV", "force list quiet verbose test"},
      {"bzcat", "sqvV", "small quiet verbose"},
      {"zstdcat", "dcfqvT:", "quiet verbose"},
      // -r reaches every file below a directory, the protected files of the root among them.
      {"gzip gunzip", "cdfhklLnNqStv123456789S:",
       "stdout to-stdout decompress uncompress force keep list license no-name name quiet "
       "!recursive suffix= test verbose fast best rsyncable synchronous"},
      {"xz unxz lzma", "cdfhHklqQtvVze0123456789T:M:F:C:",
       "stdout to-stdout decompress uncompress force keep list quiet test verbose extreme "
       "threads= memlimit= format= check= fast best single-stream no-sparse !files? !files0? "
       "!suffix="},
      {"bzip2 bunzip2", "cdfkqstvVz123456789",
       "stdout decompress compress force keep quiet small test verbose fast best"},
      {"zstd unzstd", "cdfkqtvlT0123456789",
       "stdout decompress uncompress force keep quiet test verbose list rm? threads= fast? "
       "ultra long? !output-dir-flat= !output-dir-mirror= !filelist= !format="},
      {"lz4", "cdfkqtvlBD0123456789", "stdout decompress force keep quiet test verbose list"},

      // Shell builtins with options that matter.
      {"export declare typeset local readonly", "aAfFgilnprtuxI", ""},
      {"read", "ersa:d:i:n:N:p:t:u:", ""},
      {"hash", "drlt", ""},
      {"ldd", "druv", "data-relocs function-relocs unused verbose"},

      // Packages.
      {"dpkg", "lLsSpcIfCV",
       "list listfiles status search print-avail contents info field audit verify "
       "get-selections print-architecture print-foreign-architectures compare-versions "
       "admindir= root= no-pager"},
      {"apt-cache", "aniqf",
       "names-only installed full recurse no-pre-depends no-depends "
       "no-recommends no-suggests no-conflicts no-breaks no-replaces no-enhances important "
       "all-versions no-all-versions quiet? generate no-generate all-names"},
      {"apt", "aq",
       "installed upgradable all-versions manual-installed quiet? full "
       "names-only"},
      {"rpm", "qaVlcdfiRsp",
       "query all verify list configfiles docfiles file info requires "
       "provides whatprovides= whatrequires= changelog scripts state package qf= queryformat= "
       "last dump"},

      // Services and system managers.
      {"systemctl", "alqrt:s:p:P:n:o:",
       "all recursive reverse after before with-dependencies "
       "failed full legend? no-pager no-legend plain quiet type= state= property= value "
       "show-types lines= output= user system global no-ask-password now? firmware-setup? "
       "boot-loader-menu= boot-loader-entry= timestamp= check-inhibitors= mkdir kill-whom= "
       "signal= job-mode= what= preset-mode= root= image= runtime force !host= !machine="},
      {"journalctl", "abefklmNqrxc:D:F:g:i:n:o:p:S:t:T:u:U:b::M:",
       "all boot? cursor= after-cursor= cursor-file= show-cursor dmesg directory= file= field= "
       "fields follow grep= case-sensitive? identifier= lines= merge no-full full no-hostname "
       "no-pager no-tail output= output-fields= pager-end priority= facility= quiet reverse "
       "since= until= unit= user-unit= user system catalog utc list-boots disk-usage header "
       "verify? invocation= list-invocations exclude-identifier= truncate-newline "
       "!update-catalog !vacuum-size= !vacuum-time= !vacuum-files= !rotate !flush !sync "
       "!relinquish-var !smart-relinquish-var !setup-keys !interval= !verify-key= !root= "
       "!image=",
       "--cursor-file",  // the cursor of the last entry shown is written there
       -1, Gnu, true},
      {"busctl loginctl localectl machinectl networkctl resolvectl coredumpctl hostnamectl "
       "timedatectl",
       "ahlp:n:",
       "all no-pager no-legend full lines= property= value json= static transient "
       "pretty adjust-system-clock monitor legend? since= until= reverse"},
      {"crontab", "lu:", ""},
      {"hostname", "aAdfiIsy",
       "alias all-fqdns domain fqdn long ip-address all-ip-addresses "
       "short"},
      {"visudo", "cqsf:", "check quiet strict file="},
      {"sysctl", "aAbeNnqrXL", "all binary ignore names values quiet pattern= deprecated"},
      {"date", "uRd:r:I::",
       "date= universal utc rfc-email rfc-822 rfc-2822 iso-8601? "
       "rfc-3339= reference= debug !set= !file="},
      {"dmesg", "dehHkLPrStTuwxWF:f:l:s:",
       "ctime decode human kernel color? nopager raw "
       "notime reltime show-delta syslog time-format= userspace follow follow-new facility= "
       "level= buffer-size= file= since= until= json noescape !clear !read-clear "
       "!console-off !console-on !console-level="},
      {"smartctl", "aAcHijx",
       "all xall info health capabilities attributes log= json? "
       "device= tolerance= badsum= report= nocheck= format= identify?"},
      {"service", "", "status-all"},
      {"sshd", "46tTGqf:C:c:h:", ""},
      {"nginx", "tTvVq", ""},
      {"apachectl apache2ctl httpd", "tSMlLvV", ""},
      {"top atop htop iotop", "bcHiSsd:n:p:u:U:o:w:E:e:", "batch"},

      // Network programs.
      {"nc netcat ncat",
       "46bCDdhklNnrStuvzI:i:O:p:q:s:T:w:x:X:", "!exec= !sh-exec= !lua-exec= !output= !hex-dump="},
      {"telnet", "4678acdEFfKLrxb:e:l:", ""},
      {"arping", "bDfhqVc:w:I:s:t:", ""},
      {"curl", "#0123456fgGiIkLnNqsSvA:b:d:e:E:H:m:r:u:U:w:x:X:y:Y:z:o:O",
       "compressed connect-timeout= data= data-raw= data-binary= data-urlencode= fail "
       "fail-with-body get head header= include insecure ipv4 ipv6 location location-trusted "
       "max-time= max-redirs= no-buffer noproxy= progress-bar proxy= request= resolve= retry= "
       "retry-delay= retry-max-time= show-error silent url= user= user-agent= verbose "
       "write-out= http1.0 http1.1 http2 http3 tlsv1.2 tlsv1.3 cacert= capath= cert= key= "
       "json= referer= range= connect-to= interface= limit-rate= tcp-nodelay keepalive-time= "
       "no-keepalive ssl-reqd cookie= output= remote-name remote-name-all dump-header= "
       "cookie-jar= upload-file= create-dirs remote-header-name !config= !libcurl= !trace= "
       "!trace-ascii= !stderr= !output-dir= !etag-save= !hsts= !alt-svc= !netrc-file= !engine= "
       "!variable=",
       "-o --output -D --dump-header -c --cookie-jar"},
      {"wget aria2c", "46bcdhkKmNnpqrSvxA:B:C:D:l:O:P:Q:R:T:t:U:w:",
       "quiet verbose no-verbose continue timestamping server-response spider timeout= "
       "tries= wait= user= password= header= user-agent= no-check-certificate "
       "output-document= no-clobber recursive level= no-parent directory-prefix= "
       "page-requisites convert-links mirror inet4-only inet6-only max-redirect= "
       "limit-rate= post-data= method= body-data= no-cookies https-only progress= "
       "show-progress !execute= !input-file= !output-file= !append-output= !config= "
       "!post-file= !body-file= !load-cookies= !save-cookies= !use-askpass= !warc-file=",
       "-O --output-document -P --directory-prefix"},
      {"ssh", "46AaCfGgKkMNnqsTtVvXxYyB:b:c:D:e:i:J:L:l:m:O:o:p:Q:R:W:w:", ""},
      // -D runs a local program as the SFTP server.
      {"scp", "346ABCpqrTvc:i:J:l:o:P:", ""},
      {"sftp", "46ACNpqrvc:i:J:l:o:P:R:B:", ""},
      {"socat", "hvxuUs46d", ""},
      {"rsync", "vqcarRbuldLkKHpEAXogDtUNOJnWxCyzhPi80f:B:",
       "verbose quiet no-motd checksum archive recursive relative no-implied-dirs backup "
       "suffix= update inplace append append-verify dirs mkpath links copy-links "
       "copy-unsafe-links safe-links munge-links copy-dirlinks keep-dirlinks hard-links perms "
       "executability chmod= acls xattrs owner group devices specials times atimes open-noatime "
       "crtimes omit-dir-times omit-link-times super fake-super sparse preallocate dry-run "
       "whole-file no-whole-file one-file-system block-size= existing ignore-existing "
       "delete delete-before delete-during delete-delay delete-after delete-excluded "
       "ignore-missing-args delete-missing-args ignore-errors force max-delete= max-size= "
       "min-size= max-alloc= partial prune-empty-dirs numeric-ids usermap= groupmap= chown= "
       "timeout= contimeout= ignore-times size-only modify-window= fuzzy compare-dest= "
       "copy-dest= !link-dest= compress compress-choice= compress-level= skip-compress= "
       "cvs-exclude "
       "filter= exclude= include= exclude-from= include-from= from0 protect-args "
       "secluded-args trust-sender copy-as= address= port= sockopts= blocking-io stats "
       "8-bit-output human-readable progress itemize-changes remove-source-files "
       "out-format= info= debug= stderr= list-only bwlimit= stop-after= stop-at= fsync "
       "ipv4 ipv6 checksum-choice= no-owner no-group no-perms no-times no-recursive "
       "!rsh= !rsync-path= !files-from= !log-file= !log-file-format= !write-batch= "
       "!only-write-batch= !read-batch= !backup-dir= !temp-dir= !partial-dir= !daemon "
       "!config= !password-file= !early-input= !remote-option= !outbuf= !iconv="},
  };
  // The vector returned by gitRows is a temporary that the range-based for keeps alive until the
  // loop ends, so binding a non-const reference to its elements is valid. Each row is copied into
  // the table and the temporary is then destroyed. Text that the copied rows merely view must
  // therefore not belong to that vector; it comes from literals and from the static strings in
  // gitRows, which both outlast the loop.
  for (OptionRow& row : gitRows()) rows.push_back(row);
  // Turns each name into a row of the Data style, for example {"seq", "", "", {}, -1, Data}. The
  // fourth and fifth fields are spelled out just to reach the style, which comes sixth. The empty
  // option lists do not mean here what they mean for whoami, whose row has the default style and
  // so accepts no option at all: under Data the arguments are not checked against a list. A
  // program belongs in kDataPrograms only if no argument whatever can make it write or run
  // something; once one option can, it needs a written row with that option barred or left out. A
  // missing comma in that array would silently fuse two names, "seq" "yes" becoming "seqyes".
  for (std::string_view program : kDataPrograms) rows.push_back({program, "", "", {}, -1, Data});
  // The local vector is moved or constructed in place in the caller, so returning it by value does
  // not copy the rows. Nothing may be appended after this point, because the caller stores the
  // result as const.
  return rows;
}

}  // namespace

// The one entry point to the tables, as everything else here has internal linkage. The first call
// builds the table and later calls return the same object, so the cost of joining the strings and
// filling the vector is paid once. The reference stays valid until static objects are destroyed at
// program exit, and callers may keep it or pointers to its rows, since the const vector never
// grows or reallocates.
const std::vector<OptionRow>& optionRows() {
  // A static local is initialised on first use, and the language makes threads that arrive during
  // the build wait for it to finish, so no lock is needed. It also makes the table usable from the
  // initialisers of other static objects, whatever order they run in. If building throws, for
  // example for lack of memory, the next call tries again. The strings in gitRows finish
  // construction before this vector does, so at exit they are destroyed after it and the rows
  // never outlive their text.
  static const std::vector<OptionRow> rows = buildRows();
  // Returns the stored table itself, not a copy. A caller that writes "auto rows = optionRows()"
  // would copy every row; "const auto&" avoids that.
  return rows;
}

}  // namespace tidewell::policy
