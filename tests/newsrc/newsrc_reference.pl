#!/usr/bin/perl
# Plays a list of operations on a newsrc file with News::Newsrc (Debian libnews-newsrc-perl), an
# independent implementation the newsrc tests compare against.
#
#   newsrc_reference.pl IN OPS OUT ANSWERS
#
# OPS has one operation a line: "GROUP m N" marks N, "GROUP r A B" marks A..B, "GROUP u N"
# unmarks N, "GROUP q N" asks whether N is marked (the answer, 1 or 0, goes to ANSWERS, one a
# line). The newsrc is then saved to OUT. A file News::Newsrc refuses makes the script die with
# its message on stderr and exit status 2.
use strict;
use warnings;
use News::Newsrc;

my ($in, $ops, $out, $answers) = @ARGV;
die "usage: $0 IN OPS OUT ANSWERS\n" unless defined $answers;

my $rc = News::Newsrc->new;
eval { $rc->load($in) or die "cannot load $in: $!\n"; 1 } or do { print STDERR $@; exit 2 };

open(my $ops_fh, '<', $ops) or die "cannot read $ops: $!\n";
open(my $ans_fh, '>', $answers) or die "cannot write $answers: $!\n";
while (my $line = <$ops_fh>) {
    chomp $line;
    my ($group, $op, $a, $b) = split / /, $line;
    if    ($op eq 'm') { $rc->mark($group, $a) }
    elsif ($op eq 'r') { $rc->mark_range($group, $a, $b) }
    elsif ($op eq 'u') { $rc->unmark($group, $a) }
    elsif ($op eq 'q') { print $ans_fh ($rc->marked($group, $a) ? 1 : 0), "\n" }
    else               { die "bad operation: $line\n" }
}
close $ans_fh;
$rc->save_as($out);
