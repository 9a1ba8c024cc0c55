// Message maps: lookup along the chain of base maps, handler signatures, command routing.
#include <gtest/gtest.h>

#include "framework.h"

namespace {

// Bottom of the three-class chain under test. Its handlers only count their calls, so a test can
// tell from the counters which class's table an entry came from.
class CBaseTarget : public CCmdTarget {
public:
    int baseCommands = 0;
    int basePaints = 0;
    void OnBaseCommand() { ++baseCommands; }
    void OnPaint() { ++basePaints; }
    DECLARE_MESSAGE_MAP()
};

// Both ids share one handler, but 101 is mapped again by the derived class. A lookup that starts
// there must reach this table for 100 and stop before it for 101.
BEGIN_MESSAGE_MAP(CBaseTarget, CCmdTarget)
    ON_COMMAND(100, CBaseTarget::OnBaseCommand)
    ON_COMMAND(101, CBaseTarget::OnBaseCommand)
    ON_WM_PAINT()
END_MESSAGE_MAP()

class CDerivedTarget : public CBaseTarget {
public:
    int derivedCommands = 0;
    int derivedPaints = 0;
    // Keeps the arguments of the last call, so a test can check that both message parameters
    // arrive unchanged and in order.
    UINT lastSysCommand = 0;
    LPARAM lastSysParam = 0;
    void OnDerivedCommand() { ++derivedCommands; }
    void OnPaint() { ++derivedPaints; }
    void OnSysCommand(UINT id, LPARAM lParam)
    {
        lastSysCommand = id;
        lastSysParam = lParam;
    }
    // The value is no real cursor and is never used as one; it only has to come back recognisable
    // as the handler's result.
    HCURSOR OnQueryDragIcon() { return reinterpret_cast<HCURSOR>(static_cast<INT_PTR>(0x1234)); }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CDerivedTarget, CBaseTarget)
    ON_COMMAND(101, CDerivedTarget::OnDerivedCommand)   // overrides the base's entry
    ON_WM_PAINT()
    ON_WM_SYSCOMMAND()
    ON_WM_QUERYDRAGICON()
END_MESSAGE_MAP()

class CEmptyTarget : public CDerivedTarget {
    DECLARE_MESSAGE_MAP()
};

// With no entries of its own, every match from this map has to come through the base maps.
BEGIN_MESSAGE_MAP(CEmptyTarget, CDerivedTarget)
END_MESSAGE_MAP()

}  // namespace

TEST(MessageMap, ChainRunsFromTheClassToTheRoot)
{
    CEmptyTarget t;
    const AFX_MSGMAP* map = t.GetMessageMap();
    ASSERT_EQ(&CEmptyTarget::messageMap, map);
    ASSERT_EQ(&CDerivedTarget::messageMap, map->pBaseMap);
    ASSERT_EQ(&CBaseTarget::messageMap, map->pBaseMap->pBaseMap);
    ASSERT_EQ(&CCmdTarget::messageMap, map->pBaseMap->pBaseMap->pBaseMap);
    EXPECT_EQ(nullptr, CCmdTarget::messageMap.pBaseMap);
    // An empty table still holds its end marker, which is what stops a walk over the entries.
    EXPECT_EQ(AfxSig_end, map->pfnGetEntries()[0].nSig);   // no entries of its own
}

TEST(MessageMap, LookupFindsTheMostDerivedEntry)
{
    struct Case {
        const char* name;
        UINT message, id;
        const AFX_MSGMAP* expectedMap;   // whose table holds the entry; null: none
    };
    // For 101 the search passes the empty table, matches in CDerivedTarget's and never gets to
    // CBaseTarget's. The last case asks for message 0 with id 0, which must give null and not the
    // end marker.
    const Case kCases[] = {
        {"command only the base maps", WM_COMMAND, 100, &CBaseTarget::messageMap},
        {"command both map: the derived wins", WM_COMMAND, 101, &CDerivedTarget::messageMap},
        {"unmapped command", WM_COMMAND, 102, nullptr},
        {"paint both map", WM_PAINT, 0, &CDerivedTarget::messageMap},
        {"system command", WM_SYSCOMMAND, 0, &CDerivedTarget::messageMap},
        {"message with an id is no match", WM_PAINT, 5, nullptr},
        {"unmapped message", WM_SIZE, 0, nullptr},
        {"message 0 never matches the end", 0, 0, nullptr},
    };
    for (const Case& c : kCases) {
        const AFX_MSGMAP_ENTRY* e = AfxFindMessageEntry(&CEmptyTarget::messageMap, c.message, c.id);
        if (c.expectedMap == nullptr) {
            EXPECT_EQ(nullptr, e) << c.name;
            continue;
        }
        ASSERT_NE(nullptr, e) << c.name;
        bool inTable = false;
        // The entry is compared by address, because two tables can hold entries for the same
        // message and id; equal contents would not show which table won.
        for (const AFX_MSGMAP_ENTRY* p = c.expectedMap->pfnGetEntries(); p->nSig != AfxSig_end; ++p)
            inTable = inTable || p == e;
        EXPECT_TRUE(inTable) << c.name;
    }
    EXPECT_EQ(nullptr, AfxFindMessageEntry(nullptr, WM_PAINT, 0));
}

TEST(MessageMap, HandlersAreCalledWithTheirSignature)
{
    CEmptyTarget t;
    const AFX_MSGMAP* map = t.GetMessageMap();

    // OnPaint returns nothing, so the call's result is expected to be 0.
    EXPECT_EQ(0, AfxCallHandler(&t, AfxFindMessageEntry(map, WM_PAINT, 0), 0, 0));
    EXPECT_EQ(1, t.derivedPaints);
    EXPECT_EQ(0, t.basePaints);

    AfxCallHandler(&t, AfxFindMessageEntry(map, WM_SYSCOMMAND, 0), 0xF020, 0x00050007);
    EXPECT_EQ(0xF020u, t.lastSysCommand);
    EXPECT_EQ(0x00050007, t.lastSysParam);

    EXPECT_EQ(0x1234, AfxCallHandler(&t, AfxFindMessageEntry(map, WM_QUERYDRAGICON, 0), 0, 0));
}

TEST(MessageMap, CommandsRouteThroughOnCmdMsg)
{
    CEmptyTarget t;
    EXPECT_TRUE(t.OnCmdMsg(100));
    EXPECT_TRUE(t.OnCmdMsg(101));
    EXPECT_FALSE(t.OnCmdMsg(102));
    // Command 100 accounts for this single call. A count of 2 would mean that 101 had run the
    // base's handler as well as the derived one.
    EXPECT_EQ(1, t.baseCommands);
    EXPECT_EQ(1, t.derivedCommands);

    CBaseTarget b;   // the base alone knows nothing of the derived entries
    EXPECT_TRUE(b.OnCmdMsg(101));
    EXPECT_EQ(1, b.baseCommands);
}

TEST(MessageMap, FrameworkMapsChainAsTheClassesDo)
{
    EXPECT_EQ(&CCmdTarget::messageMap, CWinApp::messageMap.pBaseMap);
    EXPECT_EQ(&CCmdTarget::messageMap, CWnd::messageMap.pBaseMap);
    EXPECT_EQ(&CWnd::messageMap, CDialog::messageMap.pBaseMap);

    // The dialog's OK and Cancel are commands of its own map.
    EXPECT_NE(nullptr, AfxFindMessageEntry(&CDialog::messageMap, WM_COMMAND, IDOK));
    EXPECT_NE(nullptr, AfxFindMessageEntry(&CDialog::messageMap, WM_COMMAND, IDCANCEL));
    // The search from CWnd covers its bases too, so the two matches above can only come from
    // CDialog's own table.
    EXPECT_EQ(nullptr, AfxFindMessageEntry(&CWnd::messageMap, WM_COMMAND, IDOK));
    EXPECT_EQ(nullptr, AfxFindMessageEntry(&CWinApp::messageMap, WM_COMMAND, ID_HELP));
}
