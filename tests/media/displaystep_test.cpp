// When the step between display places is trusted: a table of what the decoder took and gave out
// around a key frame, and the step a picture of the next group may be shown ahead on.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "videodecoder/displaystep.h"

using Nevra::DisplayPlace;
using Nevra::DisplayStep;

namespace {

using Op = std::function<void(DisplayStep&)>;

DisplayPlace Place(uint64_t period, int count, bool sets = false, bool depthGiven = true)
{
    DisplayPlace place;
    place.period = period;
    place.count = count;
    place.keyFrame = count == 0;
    place.known = true;
    place.depthGiven = depthGiven;
    place.setsChanged = sets;
    return place;
}

// The decoder took a unit with a picture (reordering depth 1 throughout unless said).
Op Take(uint64_t period, int count, bool sets = false, bool depthGiven = true, int depth = 1)
{
    return [=](DisplayStep& step) {
        step.Unit(Place(period, count, sets, depthGiven), DisplayStep::Taken::Picture, depth, depth);
    };
}
// The decoder refused a unit (with or without a picture in it).
Op Refuse(uint64_t period, int count, bool slices = true)
{
    return [=](DisplayStep& step) {
        step.Unit(Place(period, count), DisplayStep::TakenOf(true, slices), 1, 1);
    };
}
// The decoder took a unit without a picture (parameter sets, a filler).
Op TakeEmpty(uint64_t period, int count)
{
    return [=](DisplayStep& step) {
        step.Unit(Place(period, count), DisplayStep::TakenOf(false, false), 1, 1);
    };
}
// The decoder gave the picture out.
Op Give(uint64_t period, int count, bool drained = false)
{
    return [=](DisplayStep& step) {
        step.Left(Place(period, count), true);
        step.GivenOut(Place(period, count), drained);
    };
}
// The picture left without the decoder giving it out (passed, given up, emptied).
Op Lose(uint64_t period, int count)
{
    return [=](DisplayStep& step) { step.Left(Place(period, count), false); };
}

// Here a picture of that group would be shown ahead on this step (0: on none).
Op Expect(uint64_t period, int expected)
{
    return [=](DisplayStep& step) {
        EXPECT_EQ(step.For(Place(period, 2)), expected) << "group " << period;
    };
}

// A group of I0 P4 B2, given out as I0 B2 P4: its step is 2.
std::vector<Op> WholeGroup(uint64_t period)
{
    return {Take(period, 0), Take(period, 4), Give(period, 0), Take(period, 2), Give(period, 2),
            Give(period, 4)};
}

std::vector<Op> Then(std::vector<Op> ops, const std::vector<Op>& more)
{
    ops.insert(ops.end(), more.begin(), more.end());
    return ops;
}

struct StepCase {
    const char* name;
    std::vector<Op> ops;
};

TEST(DisplayStep, CarriedOverAKeyFrameOnlyWhereTheGroupBeforeProvedIt)
{
    const std::vector<StepCase> cases = {
        {"a whole group carries its step",
         Then(WholeGroup(1), {Expect(1, 2), Take(2, 0), Expect(2, 2), Give(2, 0), Expect(2, 2)})},
        // The decoder dropped B2: I0 and P4 one after the other taught 4, no step of the stream.
        {"a picture the decoder never gave out",
         {Take(1, 0), Take(1, 4), Give(1, 0), Take(1, 2), Give(1, 4), Lose(1, 2), Take(2, 0),
          Give(2, 0), Expect(2, 0)}},
        // The decoder refused B2: I0 and P4 one after the other taught 4 again.
        {"a unit the decoder refused",
         {Take(1, 0), Take(1, 4), Give(1, 0), Refuse(1, 2), Give(1, 4), Take(2, 0), Give(2, 0),
          Expect(2, 0)}},
        // I0 and P6 one after the other, with refused B2 and B4 between them, would teach 6.
        {"nothing of a group trusted once the decoder refused one of its units",
         {Take(1, 0), Take(1, 6), Refuse(1, 2), Refuse(1, 4), Take(1, 12), Give(1, 0), Give(1, 6),
          Expect(1, 0)}},
        {"a unit of parameter sets the decoder refused",
         Then(WholeGroup(1), {Refuse(1, 6, false), Take(2, 0), Give(2, 0), Expect(2, 0)})},
        {"a unit without a picture the decoder took",
         Then(WholeGroup(1), {TakeEmpty(1, 6), Take(2, 0), Give(2, 0), Expect(2, 2)})},
        {"new parameter sets inside the group",
         Then(WholeGroup(1), {Take(1, 6, true), Give(1, 6), Take(2, 0), Give(2, 0), Expect(2, 0)})},
        {"new parameter sets at the key frame",
         Then(WholeGroup(1), {Take(2, 0, true), Give(2, 0), Expect(2, 0)})},
        {"a stream that does not give its depth",
         {Take(1, 0, false, false), Take(1, 4, false, false), Give(1, 0), Take(1, 2, false, false),
          Give(1, 2), Give(1, 4), Expect(1, 0), Take(2, 0, false, false), Give(2, 0),
          Expect(2, 0)}},
        {"a decoder that deepens",
         Then(WholeGroup(1), {[](DisplayStep& step) { step.Unit(Place(1, 8), DisplayStep::Taken::Picture, 1, 2); },
                              Expect(1, 0)})},
        {"a drain's pair teaches nothing",
         {Take(1, 0), Take(1, 4), Give(1, 0), Give(1, 4, true), Expect(1, 0), Take(2, 0),
          Give(2, 0), Expect(2, 0)}},
        // The group's last picture is still in the decoder when the key frame goes in: the step
        // waits for it, and stands once it came out.
        {"held back until the group before is given out, then stands",
         {Take(1, 0), Take(1, 4), Give(1, 0), Take(1, 2), Give(1, 2), Take(2, 0), Expect(2, 0),
          Expect(1, 2), Give(1, 4), Expect(2, 2), Give(2, 0), Expect(2, 2)}},
        {"withdrawn when the group's last picture is lost after the key frame",
         {Take(1, 0), Take(1, 4), Give(1, 0), Take(1, 2), Give(1, 2), Take(2, 0), Lose(1, 4),
          Give(2, 0), Expect(2, 0)}},
        {"withdrawn when the key frame comes out ahead of the group's last picture",
         {Take(1, 0), Take(1, 4), Give(1, 0), Take(1, 2), Give(1, 2), Take(2, 0), Give(2, 0),
          Expect(2, 0), Take(2, 4), Take(2, 2), Give(2, 2), Expect(2, 2)}},
        // A stream that gives a smaller depth than it uses: the decoder gives out B4 ahead of B2,
        // which it then drops. The key frame's pictures learn their own step, none larger than
        // the group before knew.
        {"learnt afresh, bounded by the group before",
         {Take(1, 0), Take(1, 4), Give(1, 0), Take(1, 2), Give(1, 2), Give(1, 4), Take(1, 8),
          Lose(1, 6), Take(2, 0), Take(2, 8), Give(2, 0), Take(2, 4), Give(2, 4), Expect(2, 2)}},
        {"learnt afresh after new parameter sets, unbounded",
         {Take(1, 0), Take(1, 4), Give(1, 0), Take(1, 2), Give(1, 2), Give(1, 4), Take(2, 0, true),
          Take(2, 8, true), Give(2, 0), Take(2, 4, true), Give(2, 4), Expect(2, 4)}},
        {"carried on over several whole groups",
         Then(Then(WholeGroup(1), WholeGroup(2)), {Take(3, 0), Give(3, 0), Expect(3, 2)})},
    };
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.name);
        DisplayStep step;
        for (const Op& op : c.ops) {
            op(step);
        }
    }
}

}  // namespace
